"""The README's commands run as they are written: every shell block of the tested
sections carries a marker, and the tour blocks are run here."""

import pytest

from readme_blocks import FENCE, MARKED, TESTED_FROM, checkout, marked_blocks, readme_text, \
    run_block

TOUR = marked_blocks("tour")


def test_every_block_of_the_tested_sections_says_who_runs_it():
    text = readme_text()
    tested = text[text.index(TESTED_FROM):]
    fences = len(FENCE.findall(tested))
    markers = [m.group("marker") for m in MARKED.finditer(tested)]
    assert len(markers) == fences
    for marker in markers:
        assert marker in ("tour", "package") or (marker.startswith("none (") and
                                                 marker.endswith(")")), marker


def test_the_tour_has_blocks():
    assert len(TOUR) >= 3


@pytest.mark.parametrize("block", TOUR, ids=[b.splitlines()[0][:40] for b in TOUR])
def test_tour_block_runs(block, tmp_path):
    result = run_block(block, checkout(tmp_path / "checkout"))
    assert result.returncode == 0, (result.stdout.decode(), result.stderr.decode())
    # A block that starts tunnels ends them with a stop signal. (A warning may come
    # when the tunnel is up before its web server is.)
    err = result.stderr.decode()
    assert "ABORTED" not in err, err
    if "--foreground" in block:
        assert "SUCCESS: Start successfully." in err, err
