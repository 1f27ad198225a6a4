#!/usr/bin/env bash
# ./run as a user types it from elsewhere: the program starts in the user's directory with
# the name exactly as typed, and with no name on the sample portrait by its full path.
# cmake and dpkg-query are stand-ins, so nothing is built or installed here.
set -euo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mkdir -p "$tmp/checkout/build" "$tmp/checkout/assets" "$tmp/bin" "$tmp/user/pics"
cp "$src/run" "$tmp/checkout/run"
touch "$tmp/checkout/build/CMakeCache.txt" "$tmp/checkout/assets/astronaut.bmp"
cat > "$tmp/checkout/build/rupelo" <<'STUB'
#!/bin/sh
printf 'cwd=%s\n' "$PWD"
for a in "$@"; do printf 'arg=%s\n' "$a"; done
STUB
printf '#!/bin/sh\nexit 0\n' > "$tmp/bin/cmake"
printf '#!/bin/sh\nprintf "install ok installed"\n' > "$tmp/bin/dpkg-query"
chmod +x "$tmp/checkout/build/rupelo" "$tmp/bin/cmake" "$tmp/bin/dpkg-query"

fail=0
expect() { # what, got, wanted
  if [ "$2" != "$3" ]; then
    printf 'FAIL %s\n--- got\n%s\n--- wanted\n%s\n' "$1" "$2" "$3"
    fail=1
  fi
}

got=$(cd "$tmp/user" && PATH="$tmp/bin:$PATH" ../checkout/run pics/face.bmp 2>/dev/null)
expect "relative picture from the user's folder" "$got" "cwd=$tmp/user
arg=pics/face.bmp"

got=$(cd "$tmp/user/pics" && PATH="$tmp/bin:$PATH" "$tmp/checkout/run" 2>/dev/null)
expect "no picture: the sample portrait, started in the user's folder" "$got" "cwd=$tmp/user/pics
arg=$tmp/checkout/assets/astronaut.bmp"

got=$(cd "$tmp/user" && PATH="$tmp/bin:$PATH" ../checkout/run "two words.bmp" 2>/dev/null)
expect "a name with a space stays one argument" "$got" "cwd=$tmp/user
arg=two words.bmp"

[ $fail -eq 0 ] && echo "run script: all cases passed"
exit $fail
