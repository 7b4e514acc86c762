# clang-tidy over src/ with the checks in .clang-tidy and the build's
# compile_commands.json; any warning fails the run. clang-tidy 19, because
# Debian's default (14) knows no -std=c++23 and cannot see std::expected.
# Asio detects coroutine support only under g++, so clang is told.
CLANG_TIDY ?= clang-tidy-19
RUN_CLANG_TIDY ?= run-clang-tidy-19
TIDY_PACKAGES := clang-tidy-19
TIDY_ARGS := -extra-arg=-DASIO_HAS_CO_AWAIT=1 -extra-arg=-DASIO_HAS_STD_COROUTINE=1 \
             -extra-arg=-Wno-unknown-warning-option

.PHONY: tidy

tidy: configure
	@./tools/install-deps.sh $(TIDY_PACKAGES)
	$(RUN_CLANG_TIDY) -clang-tidy-binary $(CLANG_TIDY) -p $(BUILD) -j $(JOBS) -quiet \
	  -warnings-as-errors='*' $(TIDY_ARGS) '$(CURDIR)/src/'
