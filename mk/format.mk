# Layout of the C++ sources by the repository's .clang-format. `make format`
# rewrites every file in place; `make format-check` changes nothing and fails,
# listing the files, when any of them differs from its formatted form.
CLANG_FORMAT ?= clang-format
FORMAT_PACKAGES := clang-format
FORMAT_FILES = $(shell find src tests fuzz bench -type f \( -name '*.cpp' -o -name '*.h' \) | sort)

.PHONY: format format-check format-deps

format-deps:
	@./tools/install-deps.sh $(FORMAT_PACKAGES)

format: format-deps
	$(CLANG_FORMAT) -i $(FORMAT_FILES)

format-check: format-deps
	@differ=""; for f in $(FORMAT_FILES); do \
	  $(CLANG_FORMAT) --dry-run --Werror "$$f" >/dev/null 2>&1 || differ="$$differ $$f"; \
	done; \
	if [ -n "$$differ" ]; then \
	  for f in $$differ; do echo "$$f"; done; \
	  echo "format-check: $$(echo $$differ | wc -w) of $(words $(FORMAT_FILES)) files differ from $(CLANG_FORMAT)'s layout; make format rewrites them"; \
	  exit 1; \
	fi; \
	echo "format-check: all $(words $(FORMAT_FILES)) files are formatted"
