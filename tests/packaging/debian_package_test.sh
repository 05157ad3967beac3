#!/usr/bin/env bash
# Makes the Debian package of this build (cpack -G DEB), checks it with lintian where lintian
# is installed (no error, no warning), installs it with apt-get as a user would, runs the
# installed programs and reads their manual pages, then removes it. The package never stays
# installed: it is removed on every way out, failures and signals too.
#   debian_package_test.sh BUILD_DIR
set -euo pipefail
build=$1
package=pose-demo

skip() {
  echo "skipped: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# Installed, or left half-way by a failed install or removal.
is_installed() {
  local status
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [[ -n $status && $status != not-installed && $status != config-files ]]
}
# apt-get waiting up to a minute for a dpkg lock another process holds.
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=60 "$@"; }

[[ $(id -u) -eq 0 ]] || skip "installing a package needs root"
command -v apt-get >/dev/null && command -v dpkg-query >/dev/null || skip "no apt-get or dpkg-query here"
command -v dpkg-shlibdeps >/dev/null || skip "no dpkg-shlibdeps (dpkg-dev) to read the dependencies"
# Someone else's installation is not ours to replace or remove.
! is_installed || skip "$package is already installed on this machine"

work=$(mktemp -d)
ours=0
cleanup() {
  if [[ $ours -eq 1 ]] && is_installed; then
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 remove -y -qq "$package" >/dev/null 2>&1 ||
      dpkg --remove "$package" >/dev/null 2>&1 || echo "FAIL: $package could not be removed" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
debs=("$work"/${package}_*.deb)
[[ -f ${debs[0]} ]] || fail "cpack wrote no ${package}_*.deb"
deb=${debs[0]}

contents=$(dpkg-deb -c "$deb")
doc=./usr/share/doc/$package
for file in ./usr/bin/pose_demo ./usr/bin/pose_model_tool ./usr/share/man/man1/pose_demo.1.gz \
  ./usr/share/man/man1/pose_model_tool.1.gz ./usr/include/pose_demo/estimator.hpp $doc/README.md \
  $doc/docs/options.md $doc/copyright $doc/changelog.Debian.gz; do
  grep -q " $file\$" <<<"$contents" || fail "the package lacks $file"
done
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 ||
    fail "lintian finds errors or warnings in the package: $(grep -E '^[EW]: ' "$work/lintian.log" | tr '\n' ' ')"
  linted="lintian clean, "
else
  linted="lintian not installed, "
fi
depends=$(dpkg-deb -f "$deb" Depends)
for library in libopencv-core libboost-filesystem libzip libssl; do
  grep -q "$library" <<<"$depends" || fail "the package does not depend on $library: $depends"
done

ours=1
if ! apt_get install -y -qq --no-install-recommends "$deb" >"$work/apt.log" 2>&1; then
  ! grep -q "Could not get lock" "$work/apt.log" || skip "dpkg is busy (another apt or dpkg holds its lock)"
  cat "$work/apt.log" >&2
  fail "apt-get install $deb failed"
fi

version=$(/usr/bin/pose_demo --version) || fail "the installed pose_demo --version failed"
[[ $version == "pose_demo "[0-9]* ]] || fail "pose_demo --version printed: $version"
/usr/bin/pose_model_tool --version >/dev/null || fail "the installed pose_model_tool --version failed"
# The Python module lands where the system's Python finds it, outside any build tree.
module=$(cd / && env -u PYTHONPATH /usr/bin/python3 -c 'import pose_demo; print(pose_demo.__file__)') ||
  fail "the installed Python module does not import"
[[ $module == /usr/lib/python3/dist-packages/pose_demo.* ]] || fail "import pose_demo found $module"
zcat /usr/share/man/man1/pose_demo.1.gz | grep -q -- 'no\\-window' ||
  fail "the manual page of pose_demo does not describe --no-window"

apt_get remove -y -qq "$package" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get remove failed"; }
! is_installed || fail "$package is still installed after apt-get remove"
[[ ! -e /usr/bin/pose_demo ]] || fail "/usr/bin/pose_demo is left after the removal"
echo "${linted}installed, ran $version, removed"
