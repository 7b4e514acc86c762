# Sanitizer runs. `make test-asan` builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the whole unit and end-to-end suite;
# `make test-tsan` builds with ThreadSanitizer and runs the unit tests and the
# end-to-end files that drive many threads at once (relays, TLS on both sides,
# signals, the daemon, the fault table).
#
# Every process writes its reports into one fresh directory instead of standard
# error: a daemon whose output no test reads still gets caught. The run fails when
# a test fails or when any report was written, and prints the reports.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
TSAN_E2E := relay|relay_outcomes|tls_listen|tls_connect|tls_rekey|daemon|faults|metrics|guards|connection_log|control|takeover|reload_handover|cut_connections|health_checks

# The daemon may run as nobody, so the report directory is one that every user
# can reach and write: below /tmp, named after the build directory.
SANITIZER_LOGS = /tmp/kelvane-sanitizers-$(firstword $(shell printf '%s' '$(abspath $(1))' | md5sum))

ASAN_ENV = ASAN_OPTIONS=log_path=$(call SANITIZER_LOGS,$(ASAN_BUILD))/asan:detect_leaks=1:strict_init_order=1:check_initialization_order=1:detect_stack_use_after_return=1 \
           UBSAN_OPTIONS=log_path=$(call SANITIZER_LOGS,$(ASAN_BUILD))/ubsan:print_stacktrace=1:halt_on_error=1
TSAN_ENV = TSAN_OPTIONS=log_path=$(call SANITIZER_LOGS,$(TSAN_BUILD))/tsan:second_deadlock_stack=1:halt_on_error=0

# $(1): build directory. Fails on a report even when every test passed.
define check_sanitizer_reports
	@reports=$$(find $(call SANITIZER_LOGS,$(1)) -type f 2>/dev/null); \
	if [ -n "$$reports" ]; then \
	  for r in $$reports; do echo "== $$r"; cat "$$r"; done; \
	  echo "sanitizer reports were written: $$(echo $$reports | wc -w)"; exit 1; \
	fi; \
	echo "no sanitizer reports in $(call SANITIZER_LOGS,$(1))"
endef

define fresh_sanitizer_reports
	rm -rf $(call SANITIZER_LOGS,$(1))
	mkdir -p $(call SANITIZER_LOGS,$(1))
	chmod 1777 $(call SANITIZER_LOGS,$(1))
endef

.PHONY: test-asan test-tsan

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_ASAN=ON $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	$(call fresh_sanitizer_reports,$(ASAN_BUILD))
	$(ASAN_ENV) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) || \
	  { find $(call SANITIZER_LOGS,$(ASAN_BUILD)) -type f -exec sh -c 'echo "== $$1"; cat "$$1"' _ {} \; ; exit 1; }
	$(call check_sanitizer_reports,$(ASAN_BUILD))

test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_TSAN=ON $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	$(call fresh_sanitizer_reports,$(TSAN_BUILD))
	$(TSAN_ENV) ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -L unit || \
	  { find $(call SANITIZER_LOGS,$(TSAN_BUILD)) -type f -exec sh -c 'echo "== $$1"; cat "$$1"' _ {} \; ; exit 1; }
	$(TSAN_ENV) ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) \
	  -R '^e2e\.test_($(TSAN_E2E))$$' || \
	  { find $(call SANITIZER_LOGS,$(TSAN_BUILD)) -type f -exec sh -c 'echo "== $$1"; cat "$$1"' _ {} \; ; exit 1; }
	$(call check_sanitizer_reports,$(TSAN_BUILD))
