# Benchmarks against haproxy, nginx stream, stunnel4, socat and hitch (bench/README.md).
# `make bench` is the full run (about 20 minutes); `make bench QUICK=1` a run of
# about a minute and a half; PROFILE=DIR adds perf profiles of kelvane under load.
.PHONY: bench

BENCH_FLAGS := $(if $(filter-out 0,$(QUICK)),--quick) $(if $(PROFILE),--profile $(PROFILE))

bench: build
	/usr/bin/python3 bench/run.py --kelvane $(BUILD)/kelvane $(BENCH_FLAGS)
