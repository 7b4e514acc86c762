# The load tests: one daemon holding thousands of plain and TLS connections at
# once, their bytes checked by digest, and ten waves of plain connections whose
# memory the daemon reuses. Not part of `make test`, which stays quick.
.PHONY: test-load

test-load: build
	KELVANE_BIN=$(abspath $(BUILD))/kelvane /usr/bin/python3 -m pytest -q -p no:cacheprovider \
	  -rsxXP tests/load
