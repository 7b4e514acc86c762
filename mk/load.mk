# The load test: one daemon holding thousands of plain and TLS connections at
# once, their bytes checked by digest. Not part of `make test`, which stays quick.
.PHONY: test-load

test-load: build
	KELVANE_BIN=$(abspath $(BUILD))/kelvane /usr/bin/python3 -m pytest -q -p no:cacheprovider \
	  -rsxXP tests/load
