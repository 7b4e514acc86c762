# Install and package targets. `make install` honours PREFIX (default /usr/local) and
# DESTDIR; `make deb` builds build/kelvane_<version>_<arch>.deb with CPack. Both build
# first and configure only a build directory that is not configured yet, so they
# keep its settings.
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: install deb

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

install: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)
	@target='$(DESTDIR)$(PREFIX)'; \
	if ! mkdir -p "$$target" 2>/dev/null || ! [ -w "$$target" ]; then \
	  echo "make install: cannot write to $$target; run it as root, or choose PREFIX or DESTDIR" >&2; \
	  exit 1; \
	fi
	DESTDIR='$(DESTDIR)' cmake --install $(BUILD) --prefix '$(PREFIX)'

deb: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && cpack -G DEB
