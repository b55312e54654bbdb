# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
# The two commands of the README. Each installs what is missing on Debian 12 (as root, or with sudo).
#   make run    build for Linux against the stand-in for Windows, and run the program once
#   make test   build everything and run every test

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
PYTHON := /usr/bin/python3

RUN_PACKAGES := cmake make g++
# Debian's nodejs comes without npm; a Node.js that brings its own (NodeSource's) conflicts with it.
NPM := $(shell command -v npm >/dev/null 2>&1 || echo npm)
# llvm-rc (package llvm) preprocesses with clang; osslsigncode and openssl sign and check releases;
# tools/release reads CMS, X.509 and timestamps with python3-asn1crypto and python3-cryptography,
# Debian's copyright records with python3-debian, and checks catalogue manifests with
# python3-jsonschema and python3-yaml; reuse checks the licence tags; reprotest, faketime, disorderfs
# and locales-all vary release builds, and diffoscope (with unzip's zipinfo, to look inside a zip)
# explains a difference; git tells the commit verify-release builds from; nodejs and npm install
# CycloneDX's SBOM checker.
TEST_PACKAGES := $(RUN_PACKAGES) g++-mingw-w64-x86-64-posix wine wine64 \
                 python3-pytest python3-pefile python3-asn1crypto python3-cryptography python3-debian \
                 python3-jsonschema python3-yaml clang-format clang-tidy cppcheck \
                 llvm clang osslsigncode openssl reuse \
                 reprotest faketime disorderfs locales-all diffoscope-minimal unzip git \
                 nodejs $(NPM) ca-certificates

RUN_DIR := build/run
# Builds and analysers use every processor; what they make does not depend on it.
JOBS := $(shell nproc)
export CMAKE_BUILD_PARALLEL_LEVEL ?= $(JOBS)

CXX_SOURCES = $(shell find src standin -name '*.cpp' -o -name '*.h')
# Compiled for Windows only (see CMakeLists.txt): analysed with the Windows build's compile commands.
WINDOWS_SOURCES := src/stack_guard.cpp

.PHONY: run test lint deps-run deps-test test-packages

# The build's progress, without make's "Entering directory" lines around each step of CMake's, nor
# the preset's list of variables (standard output; warnings and errors go to standard error).
MAKEFLAGS += --no-print-directory

# The program's own exit status (1 after a declined prompt) is reported as such, not as a failed
# build: make run itself fails only when the build does.
run: deps-run
	@cmake --preset host --log-level=WARNING >/dev/null
	@cmake --build --preset host
	@system=$(abspath $(RUN_DIR))/System32 && search=$$(standin/make-system-dir build/host/standin $$system) && \
	mkdir -p $(RUN_DIR)/Downloads && cd $(RUN_DIR)/Downloads && status=0 && \
	STANDIN_SYSTEM_DIR=$$system PATH=.:$$search:/usr/bin:/bin $(CURDIR)/build/host/enable-tcp-timestamps || status=$$?; \
	echo "make run: enable-tcp-timestamps ended with exit status $$status"

WINDOWS_CXX_INCLUDES = $(shell x86_64-w64-mingw32-g++-posix -E -v -x c++ /dev/null 2>&1 | \
    sed -n '/^\#include <...> search starts here:/,/^End of search list./p' | grep '^ .*/c++')

SBOM_CHECK := build/sbom-check

test: deps-test lint $(SBOM_CHECK)/node_modules/.package-lock.json
	cmake --workflow --preset host-asan
	cmake --workflow --preset windows
	$(PYTHON) -m pytest -rfEs -p no:cacheprovider tests

# CycloneDX's JavaScript library, at the versions the lock file pins, for its schema validator.
# Only its pure-JavaScript parts: the optional native XML validator is left out. The system's CA
# certificates are named for npm, for machines whose traffic passes a company proxy.
$(SBOM_CHECK)/node_modules/.package-lock.json: tests/sbom/package.json tests/sbom/package-lock.json | deps-test
	mkdir -p $(SBOM_CHECK)
	cp tests/sbom/package.json tests/sbom/package-lock.json $(SBOM_CHECK)/
	cd $(SBOM_CHECK) && NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt \
	    npm ci --omit=optional --ignore-scripts --no-audit --no-fund

# One style, and nothing for the analysers to report, in the program and the stand-in. clang-tidy
# reads the Windows sources with the cross compiler's C++ headers (not GCC's own intrinsics, which
# clang has its own of). Its "N warnings generated." lines count the system headers' warnings it
# leaves out, and say nothing: they are dropped, its findings and exit status kept.
lint: SHELL := /bin/bash
lint: .SHELLFLAGS := -o pipefail -c
TIDY_COUNTS := sed '/^[0-9]* warnings\? generated\.$$/d'
lint: deps-test
	cmake --workflow --preset host
	cmake --preset windows --log-level=WARNING
	clang-format --dry-run --Werror $(CXX_SOURCES)
	printf '%s\n' $(filter-out $(WINDOWS_SOURCES),$(filter %.cpp,$(CXX_SOURCES))) | \
	    xargs -P $(JOBS) -n 1 clang-tidy --quiet -p build/host 2>&1 | $(TIDY_COUNTS)
	clang-tidy --quiet -p build/windows $(addprefix --extra-arg=-isystem,$(WINDOWS_CXX_INCLUDES)) $(WINDOWS_SOURCES) \
	    2>&1 | $(TIDY_COUNTS)
	cppcheck --enable=warning,style,performance,portability --std=c++17 --error-exitcode=1 --inline-suppr \
	    --quiet -I standin/include -I standin src standin

deps-run deps-test: deps-%:
	@missing=$$(for p in $($(shell echo $* | tr a-z A-Z)_PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	    echo "installing:" $$missing; \
	    $(SUDO) apt-get update && $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	fi

# For .ci/run, so that the packages are listed in one place.
test-packages:
	@echo $(TEST_PACKAGES)
