"""Reading a systemd unit file: its settings, and the environment it gives."""


def unit_settings(text):
    """Every setting of the unit's text, each key with its values in order."""
    settings = {}
    for line in text.splitlines():
        if line and not line.startswith(("#", "[")):
            key, _, value = line.partition("=")
            settings.setdefault(key, []).append(value)
    return settings


def unit_environment(settings):
    """The variables the unit's Environment= lines set."""
    return dict(entry.split("=", 1) for entry in settings.get("Environment", []))
