# libFuzzer targets: `make fuzz` builds every fuzz/*_fuzz.cpp with clang and runs
# each for FUZZ_SECONDS (CI passes 30). Each run starts from a scratch copy of its
# seed corpus under $(FUZZ_BUILD)/corpus/, so that what a run finds never lands in
# the repository; crashing inputs are kept in $(FUZZ_BUILD)/artifacts/.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_CXX ?= clang++-19
FUZZ_PACKAGES := clang-19 libclang-rt-19-dev openssl
FUZZ_TARGETS := $(patsubst fuzz/%_fuzz.cpp,%,$(wildcard fuzz/*_fuzz.cpp))

.PHONY: fuzz fuzz-build fuzz-corpus

fuzz-build: deps
	@./tools/install-deps.sh $(FUZZ_PACKAGES)
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_FUZZ=ON \
	      -DKELVANE_TESTS=OFF -DCMAKE_CXX_COMPILER=$(FUZZ_CXX)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# The key_pair seeds hold freshly made keys (certificate, NUL, key, NUL, pass
# phrase): plain and legacy-encrypted RSA, EC, PKCS #8, a two-certificate chain
# and a wrong pass phrase. They are made here rather than committed.
fuzz-corpus:
	rm -rf $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/keys
	mkdir -p $(FUZZ_BUILD)/keys $(FUZZ_BUILD)/artifacts
	for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  if [ -d fuzz/corpus/$$t ]; then cp fuzz/corpus/$$t/* $(FUZZ_BUILD)/corpus/$$t/; fi; \
	done
	cp examples/*.json $(FUZZ_BUILD)/corpus/preprocess/
	set -e; k=$(FUZZ_BUILD)/keys; c=$(FUZZ_BUILD)/corpus/key_pair; \
	ossl() { openssl "$$@" 2>>$$k/openssl.log; }; \
	ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out $$k/rsa.p8; \
	ossl rsa -in $$k/rsa.p8 -traditional -out $$k/rsa.key; \
	ossl rsa -in $$k/rsa.p8 -traditional -aes128 -passout pass:seed-phrase -out $$k/rsa-aes.key; \
	ossl rsa -in $$k/rsa.p8 -traditional -des3 -passout pass:seed-phrase -out $$k/rsa-des3.key; \
	ossl req -x509 -new -key $$k/rsa.p8 -subj /CN=seed-root -days 2 -out $$k/rsa.pem; \
	ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $$k/ec.p8; \
	ossl ec -in $$k/ec.p8 -out $$k/ec.key; \
	ossl req -new -key $$k/ec.p8 -subj /CN=seed-leaf -out $$k/ec.csr; \
	ossl x509 -req -in $$k/ec.csr -CA $$k/rsa.pem -CAkey $$k/rsa.p8 -set_serial 2 -days 2 \
	  -out $$k/ec.pem; \
	seed() { { cat $$2; printf '\0'; cat $$3; printf '\0'; printf '%s' "$$4"; } > $$c/$$1; }; \
	seed rsa-traditional $$k/rsa.pem $$k/rsa.key ""; \
	seed rsa-pkcs8 $$k/rsa.pem $$k/rsa.p8 ""; \
	seed rsa-aes $$k/rsa.pem $$k/rsa-aes.key seed-phrase; \
	seed rsa-des3 $$k/rsa.pem $$k/rsa-des3.key seed-phrase; \
	seed rsa-wrong-phrase $$k/rsa.pem $$k/rsa-aes.key wrong; \
	seed ec-chain "$$k/ec.pem $$k/rsa.pem" $$k/ec.key ""; \
	seed ec-mismatch $$k/rsa.pem $$k/ec.key ""
	cat $(FUZZ_BUILD)/keys/rsa.pem $(FUZZ_BUILD)/keys/ec.pem > $(FUZZ_BUILD)/corpus/key_pair/ca-bundle

# Runs every target even after one failed, then fails if any did.
fuzz: fuzz-build fuzz-corpus
	@failed=""; for t in $(FUZZ_TARGETS); do \
	  echo "== fuzzing $$t for $(FUZZ_SECONDS) s"; \
	  $(FUZZ_BUILD)/fuzz/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_BUILD)/artifacts/$$t- $(FUZZ_BUILD)/corpus/$$t \
	    > $(FUZZ_BUILD)/artifacts/$$t.log 2>&1 || failed="$$failed $$t"; \
	  grep -E '^(Done|stat::number_of_executed_units|==[0-9]+==ERROR|SUMMARY)' \
	    $(FUZZ_BUILD)/artifacts/$$t.log || true; \
	done; \
	if [ -n "$$failed" ]; then \
	  for t in $$failed; do echo "== $$t failed:"; tail -n 60 $(FUZZ_BUILD)/artifacts/$$t.log; done; \
	  echo "fuzz targets failed:$$failed"; exit 1; \
	fi; \
	echo "fuzz: $(words $(FUZZ_TARGETS)) targets ran $(FUZZ_SECONDS) s each without a finding"
