#!/usr/bin/env bash
# ./run as a user types it from elsewhere: the program starts in the user's directory with
# the name exactly as typed, and with no name on the sample portrait by its full path; and
# what ./run test makes of ctest's count.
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

# The everyday start is cheap once set up: no package look-ups and no build check while
# nothing in the checkout and no package has changed; a changed file still rebuilds, and a
# package removed since is installed again. The stand-ins write down each call.
mkdir -p "$tmp/checkout/src" "$tmp/dpkg"
echo 'int x;' > "$tmp/checkout/src/a.cpp"
touch "$tmp/dpkg/status"
cat > "$tmp/bin/cmake" <<STUB
#!/bin/sh
echo cmake >> "$tmp/calls"
STUB
cat > "$tmp/bin/dpkg-query" <<STUB
#!/bin/sh
echo dpkg-query >> "$tmp/calls"
for p in "\$@"; do :; done
grep -qx "\$p" "$tmp/missing" 2>/dev/null || printf 'install ok installed'
STUB
cat > "$tmp/bin/apt-get" <<STUB
#!/bin/sh
echo "apt-get \$*" >> "$tmp/calls"
STUB
printf '#!/bin/sh\nexec "$@"\n' > "$tmp/bin/sudo"
chmod +x "$tmp/bin/cmake" "$tmp/bin/dpkg-query" "$tmp/bin/apt-get" "$tmp/bin/sudo"
# The last start a minute ago, so what follows comes after it.
aged() { touch -d "@$(( $(date +%s) - 60 ))" "$tmp/checkout/build/.run-stamp"; }
start() { # what the stand-ins were asked for by one ./run PICTURE
  rm -f "$tmp/calls"
  (cd "$tmp/user" && PATH="$tmp/bin:$PATH" DPKG_ADMINDIR="$tmp/dpkg" ../checkout/run face.bmp >/dev/null 2>&1)
  sort -u "$tmp/calls" 2>/dev/null | tr '\n' ' '
}
rm -f "$tmp/checkout/build/.run-stamp"
expect "first start: packages checked, build checked" "$(start)" "cmake dpkg-query "
expect "warm start: neither" "$(start)" ""
aged
touch "$tmp/checkout/src/a.cpp"
expect "a source changed: built again" "$(start)" "cmake dpkg-query "
expect "and warm again" "$(start)" ""
aged
echo 'int y;' > "$tmp/checkout/src/new.cpp"
expect "a source added: built again" "$(start)" "cmake dpkg-query "
aged
echo libsdl2-dev > "$tmp/missing"
touch "$tmp/dpkg/status"
expect "a package removed since: installed again" "$(start)" "apt-get install -y --no-install-recommends libsdl2-dev apt-get update cmake dpkg-query "
rm -f "$tmp/missing"
aged
rm "$tmp/checkout/src/new.cpp"
expect "a source removed: built again" "$(start)" "cmake dpkg-query "

# ./run bench: each benchmark once, past the build's folders and past one that fails;
# the status says that one failed.
mkdir -p "$tmp/checkout/build/bench/bench_a_autogen"
for b in a b c; do
  printf '#!/bin/sh\necho ran %s\n' "$b" > "$tmp/checkout/build/bench/bench_$b"
  chmod +x "$tmp/checkout/build/bench/bench_$b"
done
echo 'exit 3' >> "$tmp/checkout/build/bench/bench_b"
status=0
got=$(cd "$tmp/user" && PATH="$tmp/bin:$PATH" ../checkout/run bench 2>/dev/null) || status=$?
expect "bench: every benchmark, in turn" "$got" "ran a
ran b
ran c"
expect "bench: a failed benchmark fails the command" "$status" "1"

# ./run test's count of a tree's cases, on a small project of its own under the real ctest:
# a skipped case, which ctest counts among the passed, fails the tree, and the counts are said.
mkdir -p "$tmp/suite/p"
cat > "$tmp/suite/p/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(p NONE)
enable_testing()
add_test(NAME ok COMMAND true)
add_test(NAME also_ok COMMAND true)
add_test(NAME skips COMMAND sh -c "exit 77")
set_tests_properties(skips PROPERTIES SKIP_RETURN_CODE 77)
CMAKE
cmake -S "$tmp/suite/p" -B "$tmp/suite/b" >/dev/null
eval "$(sed -n '/^passed_all=0/,/^}/p' "$src/run")"
count() { # ctest's arguments: the exit status and the last line said
  local status=0
  (here=$tmp/suite; suite "$tmp/suite/b" "$@") > "$tmp/suite/out" 2>&1 || status=$?
  echo "$status $(tail -n 1 "$tmp/suite/out")"
}
expect "test: a skipped case fails the tree" "$(count)" "1 $tmp/suite/b: 2 passed, 0 failed, 1 skipped"
expect "test: every case run and passed" "$(count -R ok)" "0 $tmp/suite/b: 2 passed, 0 failed, 0 skipped"

[ $fail -eq 0 ] && echo "run script: all cases passed"
exit $fail
