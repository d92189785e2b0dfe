# Set-up, configuration and builds with warnings as errors, shared by test, soak and fuzz.
# Sourced after `root` is set; it defines:
#
#   run_setup                                  runs scripts/setup --test unless a calling script
#                                              did (exports ZEPHYN_SETUP_DONE for the scripts it
#                                              runs)
#   configure_and_build DIR [ARG...] [-- TARGET...]
#                                              configures DIR with the CMake ARGs and builds the
#                                              TARGETs, or everything when none are given
#   run_tests DIR [CTEST_ARG...]               runs the tests built in DIR, in parallel

run_setup() {
    [ -n "${ZEPHYN_SETUP_DONE:-}" ] && return 0
    "$root/scripts/setup" --test
    export ZEPHYN_SETUP_DONE=1
}

configure_and_build() {
    local dir=$1 arguments=() targets=()
    shift
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        arguments+=("$1")
        shift
    done
    [ $# -gt 0 ] && shift
    targets=("$@")
    cmake -S "$root" -B "$dir" -G Ninja -DZEPHYN_WARNINGS_AS_ERRORS=ON "${arguments[@]}" >/dev/null
    if [ ${#targets[@]} -eq 0 ]; then
        cmake --build "$dir" -j "$(nproc)"
    else
        cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
    fi
}

run_tests() {
    local dir=$1
    shift
    (cd "$dir" && ctest --output-on-failure -j "$(nproc)" "$@")
}
