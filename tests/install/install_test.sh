#!/usr/bin/env bash
# install_test.sh BUILD CONSUMER_SOURCE LIBDIR
# cmake --install of BUILD into a temporary prefix, then, from the prefix alone
# (no VEXA_ROOT, no VEXA_RUNTIME_DIR, nothing of the build tree):
#   - the installed files, with no run path into the build tree;
#   - the host started with the installed unit's command line and configuration;
#   - qor devices and qor read; as root, also as a member of the group vexa and as
#     a user outside it, who is refused with a message naming the group;
#   - an application built with pkg-config and one with find_package(vexa).
set -uo pipefail
build=$1 consumer=$2 libdir=$3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }

prefix=$(mktemp -d "$build/install-test.XXXXXX")
chmod 0755 "$prefix"
host_pid=""
created_group=0
users=()
cleanup() {
  if [ -n "$host_pid" ]; then kill -TERM "$host_pid" 2>/dev/null; wait "$host_pid" 2>/dev/null; fi
  for u in "${users[@]}"; do userdel "$u" 2>/dev/null; done
  if [ $created_group -eq 1 ]; then groupdel vexa 2>/dev/null; fi
  rm -rf "$prefix"
}
trap cleanup EXIT

if ! cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1; then
  cat "$prefix.log"; rm -f "$prefix.log"; echo "FAIL: cmake --install"; exit 1
fi
rm -f "$prefix.log"

root=$prefix/var/lib/vexa/root
for f in bin/qor bin/vexa-devhost bin/vexa-reg bin/vexa-version bin/VexaInitSet bin/VexaDiag \
         bin/vexa-devmgr bin/vexa-mqtt var/lib/vexa/root/Windows/System32/vexapp32.dll \
         "$libdir/libvexa.so.1" "$libdir/libvexa.so" "$libdir/libvexawindow.so.1" \
         "$libdir/vexa/libvexakernel.so" include/vexa.h include/vexa_window.h \
         "$libdir/pkgconfig/vexa.pc" "$libdir/cmake/vexa/vexaConfig.cmake" \
         var/lib/vexa/root/Windows/System32/vexa.dll \
         var/lib/vexa/root/Windows/System32/drivers/vexa.sys \
         var/lib/vexa/root/Windows/System32/vexamodels.json \
         var/lib/vexa/root/Windows/System32/VexaInitSet.exe \
         var/lib/vexa/root/Windows/System32/VexaDiag.exe \
         etc/vexa/devhost.conf lib/systemd/system/vexa-devhost.service \
         lib/udev/rules.d/60-vexa.rules share/bash-completion/completions/qor \
         share/man/man1/qor.1.gz share/man/man8/vexa-devhost.8.gz; do
  check "installed $f" test -e "$prefix/$f"
done
if [ -e "$build/root/Windows/SysWOW64/vexa.dll" ]; then
  check "installed the 32-bit library" test -e "$prefix/lib/i386-linux-gnu/libvexa.so.1"
  check "installed the 32-bit vexa.dll" test -e "$root/Windows/SysWOW64/vexa.dll"
fi
check "libvexa's soname is libvexa.so.1" \
  bash -c "readelf -d '$prefix/$libdir/libvexa.so.1' | grep -q 'SONAME.*\[libvexa.so.1\]'"
leaks=$(find "$prefix" -type f -exec sh -c 'readelf -d "$1" 2>/dev/null | grep -E "R(UN)?PATH" | grep -F "$2" >/dev/null && echo "$1"' _ {} "$build" \;)
check "no run path into the build tree${leaks:+ ($leaks)}" test -z "$leaks"
check "the manual page of qor comes from its help" bash -c "zcat '$prefix/share/man/man1/qor.1.gz' | grep -q error-text"
check "the manual page renders" bash -c "man -l '$prefix/share/man/man1/qor.1.gz' >/dev/null 2>&1 || ! command -v man >/dev/null"

# The host as the unit starts it.
unit=$prefix/lib/systemd/system/vexa-devhost.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
check "the unit starts the installed host with the installed configuration" \
  test "$exec_start" = "$prefix/bin/vexa-devhost --config $prefix/etc/vexa/devhost.conf"
as_root=0
[ "$(id -u)" -eq 0 ] && as_root=1
if [ $as_root -eq 1 ]; then
  if ! getent group vexa >/dev/null; then groupadd --system vexa && created_group=1; fi
else
  echo "not root: the group part is left out (no socket-group)"
  sed -i '/^socket-group/d' "$prefix/etc/vexa/devhost.conf"
fi
clean_env=(env -i PATH=/usr/bin:/bin LANG=C)
coproc HOST { exec "${clean_env[@]}" $exec_start 2>"$prefix/host.err"; }
host_pid=$HOST_PID
line=""
read -r -t 60 -u "${HOST[0]}" line
if [ "$line" != "ready" ]; then
  fail "the installed host starts (said '$line')"; cat "$prefix/host.err"; exit 1
fi
echo "ok: the installed host is ready"

check "qor devices lists QOR000 with no variable set" \
  bash -c "${clean_env[*]} '$prefix/bin/qor' devices | grep -q '^QOR000'"
check "qor read works" bash -c "${clean_env[*]} '$prefix/bin/qor' read QOR000 0x200 >/dev/null"
printf 'wait-for 1018 0\ndump\nclick 1013\n' >"$prefix/diag-script.txt"
check "the installed VexaDiag loads the root's library and lists the slaves" \
  bash -c "${clean_env[*]} VEXA_UI=headless VEXA_UI_SCRIPT='$prefix/diag-script.txt' '$prefix/bin/VexaDiag' QOR000 | grep -q 'VXQ-'"

if [ $as_root -eq 1 ]; then
  member=vexatest-member other=vexatest-other
  for u in $member $other; do
    userdel "$u" 2>/dev/null
    useradd --system --no-create-home --shell /usr/sbin/nologin "$u" && users+=("$u")
  done
  usermod -a -G vexa $member
  as() { local u=$1; shift; setpriv --reuid "$u" --regid "$u" --init-groups "${clean_env[@]}" "$@"; }
  check "a member of vexa lists the boards" bash -c "$(declare -f as); clean_env=(${clean_env[*]}); as $member '$prefix/bin/qor' devices | grep -q '^QOR000'"
  check "a member of vexa reads a slave" bash -c "$(declare -f as); clean_env=(${clean_env[*]}); as $member '$prefix/bin/qor' read QOR000 0x200 >/dev/null"
  refusal=$(as $other "$prefix/bin/qor" devices 2>&1)
  status=$?
  check "a user outside vexa is refused (status $status)" test $status -ne 0
  check "the refusal names the group ($refusal)" grep -q "group 'vexa'" <<<"$refusal"
fi

# Applications built against the installed library.
work=$prefix/consumer
mkdir -p "$work"
pc_flags=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs vexa)
if cc -o "$work/pc-consumer" "$consumer/consumer.c" $pc_flags 2>"$work/cc.err"; then
  check "an application built with pkg-config reads a slave" \
    bash -c "${clean_env[*]} '$work/pc-consumer' QOR000 200 | grep -q '^QOR000 200 '"
else
  fail "an application builds with pkg-config ($pc_flags)"; cat "$work/cc.err"
fi
if cmake -S "$consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake.log" 2>&1 &&
   cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1; then
  check "an application built with find_package(vexa) reads a slave" \
    bash -c "${clean_env[*]} '$work/cmake/consumer' QOR000 200 | grep -q '^QOR000 200 '"
else
  fail "an application builds with find_package(vexa)"; cat "$work/cmake.log"
fi

kill -TERM "$host_pid"
wait "$host_pid"
status=$?
host_pid=""
check "the host stops cleanly on SIGTERM (status $status)" test $status -eq 0

echo "install_test: $failures failures"
[ $failures -eq 0 ]
