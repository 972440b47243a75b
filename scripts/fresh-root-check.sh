#!/usr/bin/env bash
# A newcomer's first hour, run by hand (not by CI), as root on a Debian host:
#   bash scripts/fresh-root-check.sh [WORKDIR] [REF] [OLD_REF]
# Builds a fresh Debian 12 root (mmdebstrap minbase plus git, ca-certificates
# and sudo) with a normal user in group sudo, who has a ~/.gemini/settings.json
# and a .gemini/settings.json in the folder above the clone. The user clones
# this repository (REF, default the current branch) and runs the README's
# Install commands in order and as printed, its two set-up commands, and the
# refused and the allowed forms of install and uninstall; then an upgrade:
# an older build (OLD_REF, default one from before git's merge hooks were
# wired) is installed and sets up a repository, REF is installed over it, and
# the repository's first commit carries it forward and an unattested merge is
# refused. The package from `bash scripts/make.sh package` is installed on the
# same root (a staged `make install` and its uninstall leave the package's
# /usr/bin/vorbix alone), then as the README prints it on a second fresh root
# (apt and sudo alone, empty package lists) and run.
# Each step's wall time and exit status go to WORKDIR/steps.txt, its output
# to WORKDIR/logs/. At most JOBS cores are used inside the roots (default 3).
# FRESH_ROOT_SKIP names steps not to run ("test demo": the sanitized test
# build is most of the disk and time).
# The roots take up to about 10 GB while it runs and are removed at the end
# (KEEP_ROOTS=1 keeps them).
set -uo pipefail
repo=${FRESH_ROOT_REPO:-$(cd "$(dirname "$0")/.." && pwd)}
# bash reads a script while it runs it: a checkout that rewrites this file
# during the check's hour would change the steps still to come, so the
# check runs from a copy of its own.
if [[ -z ${FRESH_ROOT_REPO:-} ]]; then
  copy=$(mktemp /tmp/fresh-root-check.XXXXXX)
  cp "$0" "$copy"
  FRESH_ROOT_REPO=$repo FRESH_ROOT_COPY=$copy exec bash "$copy" "$@"
fi
work=${1:-/tmp/vorbix-fresh-root}
ref=${2:-$(git -C "$repo" rev-parse --abbrev-ref HEAD)}
old_ref=${3:-9d8b558~1}
jobs=${JOBS:-3}
user=newcomer

[[ $(id -u) -eq 0 ]] || { echo "fresh-root-check: run as root (it builds and enters chroots)" >&2; exit 1; }
command -v mmdebstrap >/dev/null 2>&1 || apt-get install -y -qq --no-install-recommends mmdebstrap >/dev/null
# The roots use the host's Debian sources, whichever mirror they name.
sources=/etc/apt/sources.list.d/debian.sources
[[ -f $sources ]] || sources=/etc/apt/sources.list

mkdir -p "$work/logs"
steps="$work/steps.txt"
: >"$steps"
cpus="0-$((jobs - 1))"
mounted=()

mount_root() {
  local root=$1
  mount -t proc proc "$root/proc" && mounted+=("$root/proc")
  mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev" && mounted+=("$root/dev")
  mount -t sysfs sys "$root/sys" && mounted+=("$root/sys")
  mount -t tmpfs -o size=8g tmpfs "$root/tmp" && mounted+=("$root/tmp")
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # A root made by mmdebstrap has no hosts file: sudo would warn on every
  # call that it cannot resolve the machine's own name, as no installed
  # Debian does.
  [[ -f $root/etc/hosts ]] || printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n' "$(hostname)" >"$root/etc/hosts"
}
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -R "${mounted[i]}" 2>/dev/null || umount -lR "${mounted[i]}"; done
  mounted=()
}
trap 'unmount_all; [[ -z ${FRESH_ROOT_COPY:-} ]] || rm -f "$FRESH_ROOT_COPY"' EXIT

# step NAME EXPECTED-STATUS COMMAND...: runs and times one step, logs it.
step() {
  local name=$1 expect=$2
  shift 2
  if [[ " ${FRESH_ROOT_SKIP:-} " == *" $name "* ]]; then
    printf '%-28s skipped\n' "$name" | tee -a "$steps"
    return 0
  fi
  local t0 t1 status
  t0=$(date +%s.%N)
  "$@" >"$work/logs/$name.log" 2>&1
  status=$?
  t1=$(date +%s.%N)
  local verdict=ok
  [[ $status -eq $expect ]] || verdict=UNEXPECTED
  printf '%-28s exit %-3s (expected %s) %8.1f s  %s\n' "$name" "$status" "$expect" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$verdict" |
    tee -a "$steps"
  return 0
}
# as_user ROOT COMMAND: a login shell of the user in the clone, on $jobs cores.
as_user() {
  local root=$1
  shift
  taskset -c "$cpus" chroot "$root" runuser -l "$user" -c "cd ~/src/vorbix && $*"
}

root1="$work/root"
root2="$work/root-apt-only"
rm -rf "$root1" "$root2"

step mmdebstrap 0 mmdebstrap --variant=minbase --include=git,ca-certificates,sudo bookworm "$root1" "$sources"
mount_root "$root1"
chroot "$root1" useradd -m -s /bin/bash -G sudo "$user"
# Unattended: sudo asks this user for no password. A person types theirs.
echo "$user ALL=(ALL) NOPASSWD: ALL" >"$root1/etc/sudoers.d/$user"
chmod 0440 "$root1/etc/sudoers.d/$user"
# Agent settings where a Gemini CLI user has them: in the home and in the
# folder above the clone.
chroot "$root1" runuser -l "$user" -c 'mkdir -p ~/.gemini ~/src/.gemini &&
  echo "{\"general\": {}}" > ~/.gemini/settings.json && echo "{}" > ~/src/.gemini/settings.json'
git -C "$repo" bundle create "$root1/tmp/vorbix.bundle" "$ref" >/dev/null 2>&1
chmod 0644 "$root1/tmp/vorbix.bundle"
step clone 0 chroot "$root1" runuser -l "$user" -c "git clone -q -b '$ref' /tmp/vorbix.bundle ~/src/vorbix"

# The README's Install commands, in order and as printed, on a root that
# has no make yet; then its two set-up commands.
step install-system 0 as_user "$root1" "sudo bash scripts/make.sh install"
# How many packages the first install brought, as it said before apt began.
grep -h '^install-deps: installing' "$work/logs/install-system.log" | tee -a "$steps"
step install-user-prefix 0 as_user "$root1" 'bash scripts/make.sh install PREFIX=$HOME/.local'
step version 0 as_user "$root1" "vorbix --version"
step demo 0 as_user "$root1" "bash scripts/make.sh demo"
step test 0 as_user "$root1" "bash scripts/make.sh test"
[[ ! -f $work/logs/test.log ]] || grep -h -A40 '^Skipped tests, by reason:' "$work/logs/test.log" | tee -a "$steps"
# The sanitized test tree is most of the check's disk (about 7 GB).
as_user "$root1" "rm -rf build/test"
# The refusals name both ways out, in one line each.
step install-refused 2 as_user "$root1" "make install"
step uninstall-refused 2 as_user "$root1" "make uninstall"
grep -h "use 'sudo make" "$work/logs/install-refused.log" "$work/logs/uninstall-refused.log" | tee -a "$steps"
step uninstall-user-prefix 0 as_user "$root1" 'make uninstall PREFIX=$HOME/.local && test ! -e ~/.local/bin/vorbix'
step sudo-uninstall 0 as_user "$root1" "sudo make uninstall && test ! -e /usr/local/bin/vorbix"
# An upgrade over an older build, as a user who set up a repository with it.
step old-install 0 as_user "$root1" "git clone -q . ~/src/vorbix-old && cd ~/src/vorbix-old && git checkout -q '$old_ref' && sudo make install && vorbix --version"
# Its build tree goes once it is installed: the roots' disk is the check's.
as_user "$root1" "rm -rf ~/src/vorbix-old/build"
step old-setup 0 as_user "$root1" 'mkdir -p ~/app && cd ~/app && git init -q -b main && git config user.email newcomer@example.com && git config user.name Newcomer && echo a > a.txt && git add a.txt && git commit -q -m init && mkdir -p .vorbix/.platform && printf "project_id: 1\nagents:\n- claude-code\n" > .vorbix/.platform/config.yaml && vorbix setup hooks && git add -A && git commit -q --no-verify -m "set up vorbix" && ls .git/hooks | grep -v sample'
step upgrade-install 0 as_user "$root1" "sudo make install && vorbix --version"
step upgrade-first-commit 0 as_user "$root1" 'cd ~/app && echo b > b.txt && git add b.txt && SKIP_ATTESTATION=1 git commit -q -m b > ~/first-commit.txt 2>&1; cat ~/first-commit.txt && grep -q "they are now vorbix" ~/first-commit.txt && ls .git/hooks | grep -v sample && test -f .git/hooks/pre-merge-commit'
step upgrade-merge-refused 1 as_user "$root1" 'cd ~/app && git checkout -q -b side && echo s > s.txt && git add s.txt && SKIP_ATTESTATION=1 git commit -q -m s && git checkout -q main && echo m > m.txt && git add m.txt && SKIP_ATTESTATION=1 git commit -q -m m && git merge -q --no-ff side -m merge'
grep -h "they are now\|attestation required\|differs from" "$work/logs/upgrade-first-commit.log" "$work/logs/upgrade-merge-refused.log" | tee -a "$steps"
# The package road, as printed.
step package 0 as_user "$root1" "bash scripts/make.sh package"
# The package beside a make install: a staged install and its uninstall
# leave the package's file, an install over it is refused, and the doctor of
# the package's vorbix names the one in /usr/local/bin that comes first.
step package-beside-make 0 as_user "$root1" 'sudo apt-get install -y -qq ./build/release/vorbix_*.deb && make install DESTDIR=$HOME/stage PREFIX=/usr && sudo make uninstall DESTDIR=$HOME/stage PREFIX=/usr && test ! -e $HOME/stage/usr/bin/vorbix && dpkg -S /usr/bin/vorbix'
step install-over-package 2 as_user "$root1" "sudo make install PREFIX=/usr"
step doctor-shadow 0 as_user "$root1" 'cd ~/app && COLUMNS=300 /usr/bin/vorbix setup doctor | grep "vorbix on PATH"'

deb=$(ls "$root1"/home/"$user"/src/vorbix/build/release/vorbix_*.deb 2>/dev/null | head -1)
unmount_all
if [[ -n "$deb" ]]; then
  step mmdebstrap-apt-only 0 mmdebstrap --variant=minbase --include=sudo bookworm "$root2" "$sources"
  mount_root "$root2"
  chroot "$root2" useradd -m -s /bin/bash -G sudo "$user"
  echo "$user ALL=(ALL) NOPASSWD: ALL" >"$root2/etc/sudoers.d/$user"
  chmod 0440 "$root2/etc/sudoers.d/$user"
  # The package where the README's command finds it: build/release/ of the
  # folder it runs in.
  chroot "$root2" runuser -l "$user" -c 'mkdir -p ~/build/release'
  cp "$deb" "$root2/home/$user/build/release/"
  chroot "$root2" chown -R "$user:$user" "/home/$user/build"
  # Its package lists are empty, as on a machine that never ran apt.
  rm -rf "$root2"/var/lib/apt/lists/*
  step apt-update 0 chroot "$root2" runuser -l "$user" -c 'sudo apt-get update'
  step apt-install-package 0 chroot "$root2" runuser -l "$user" -c 'sudo apt install -y ./build/release/vorbix_*.deb'
  step vorbix-version 0 chroot "$root2" runuser -l "$user" -c 'vorbix --version'
  chroot "$root2" bash -c 'command -v c++ cc make cmake || echo "no build tools"' | tee -a "$steps"
  unmount_all
else
  echo "no package was built: the apt-only root is skipped" | tee -a "$steps"
fi
# The roots go once the check is done (KEEP_ROOTS=1 keeps them); the logs stay.
[[ ${KEEP_ROOTS:-0} = 1 ]] || rm -rf --one-file-system "$root1" "$root2"
cat "$steps"
