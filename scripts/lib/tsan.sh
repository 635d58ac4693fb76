# Sourced by the scripts that run ThreadSanitizer programs (scripts/test --tsan, scripts/tsan-qt).
# Sets tsan_wrapper to the command prefix under which such a program starts here: empty, or
# address-space randomisation off. On kernels with more random mmap bits than the sanitizer
# expects it stops with "unexpected memory mapping". Personality is inherited, so a build and
# every process a test starts run the same way.
tsan_wrapper=()
tsan_probe() {
    local dir
    dir=$(mktemp -d)
    printf 'int main() { return 0; }\n' >"$dir/probe.cpp"
    c++ -fsanitize=thread "$dir/probe.cpp" -o "$dir/probe"
    if ! "$dir/probe" >"$dir/out" 2>&1; then
        if setarch "$(uname -m)" -R "$dir/probe" >"$dir/out" 2>&1; then
            tsan_wrapper=(setarch "$(uname -m)" -R)
        else
            echo "a ThreadSanitizer program does not start here:" >&2
            cat "$dir/out" >&2
            rm -rf "$dir"
            return 1
        fi
    fi
    rm -rf "$dir"
}
