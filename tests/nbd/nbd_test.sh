#!/usr/bin/env bash
# Standard NBD clients against the cardscsi plugin, each case with nbdkit
# in captive mode: the server lives exactly as long as its --run command.
#
#   nbd_test.sh CASE     (environment: PLUGIN, CARDSCSI, and PRELOAD when the
#                         plugin is built with the sanitizers)
#
# A plugin built with the sanitizers needs their runtime loaded first into
# nbdkit (PRELOAD); the clients in --run drop it again.
set -euo pipefail

case_name=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }

# nbdkit with the plugin; "$@" are its parameters and the --run command.
serve() { env ${PRELOAD:+LD_PRELOAD="$PRELOAD"} ASAN_OPTIONS=detect_leaks=0 nbdkit -U - "$PLUGIN" "$@"; }

# Random data of N KiB.
data() { head -c $(($1 * 1024)) /dev/urandom > "$2"; }

json_get() { /usr/bin/python3 -c "import json,sys; d=json.load(open('$1')); print(eval('d' + sys.argv[1]))" "$2"; }

case $case_name in

info)
  # Each unit an export by address, size and block sizes from READ CAPACITY,
  # the CD-ROM read-only; the default export is the first unit.
  serve target=0=disk,size=1M target=2:1=disk,size=64K,ro target=3=cdrom \
    --run 'unset LD_PRELOAD; nbdinfo --list --json "$uri" > list.json && nbdinfo --size "$uri" > default.txt'
  [ "$(json_get list.json "['exports'].__len__()")" = 3 ] || fail "not three exports"
  expect() {  # index name size minimum preferred read-only
    local e="['exports'][$1]"
    [ "$(json_get list.json "$e['export-name']")" = "$2" ] || fail "export $1 is not $2"
    [ "$(json_get list.json "$e['export-size']")" = "$3" ] || fail "$2: size"
    [ "$(json_get list.json "$e['block_size_minimum']")" = "$4" ] || fail "$2: minimum block size"
    [ "$(json_get list.json "$e['block_size_preferred']")" = "$5" ] || fail "$2: preferred block size"
    [ "$(json_get list.json "$e['is_read_only']")" = "$6" ] || fail "$2: read-only"
  }
  expect 0 0:0 1048576 512 4096 False
  expect 1 2:1 65536 512 4096 True
  expect 2 3:0 262144 2048 4096 True
  [ "$(cat default.txt)" = 1048576 ] || fail "the default export is not 0:0"
  # An address that is no unit is refused at the handshake, with the reason.
  ! serve target=0=disk,size=1M --run 'unset LD_PRELOAD; nbdinfo --size "nbd+unix:///5:0?socket=$unixsocket"' 2> err.txt \
    || fail "export 5:0 was served"
  grep -q 'no unit at export "5:0" (exports: 0:0)' err.txt || { cat err.txt; fail "no reason for 5:0"; }
  ;;

copy)
  # A whole disk in and out with nbdcopy, byte for byte against the image.
  data 2048 src.img
  serve target=0=disk,size=2M,image=disk.img \
    --run 'unset LD_PRELOAD; nbdcopy src.img "$uri" && nbdcopy "$uri" out.img'
  cmp src.img disk.img || fail "the image differs from what was copied in"
  cmp src.img out.img || fail "the copy out differs from what was copied in"
  ;;

qemu_img)
  # An export to qcow2 and back onto another unit.
  data 1024 src.img
  serve target=0=disk,image=src.img target=1=disk,size=1M,image=back.img \
    --run 'unset LD_PRELOAD
           qemu-img convert -f raw -O qcow2 "nbd+unix:///0:0?socket=$unixsocket" copy.qcow2 &&
           qemu-img convert -n -f qcow2 -O raw copy.qcow2 "nbd+unix:///1:0?socket=$unixsocket"'
  qemu-img check -q copy.qcow2 || fail "qcow2 file does not check"
  qemu-img compare -q -f raw -F qcow2 src.img copy.qcow2 || fail "qcow2 differs from the export"
  cmp src.img back.img || fail "the unit written back differs"
  ;;

qemu_io)
  # Patterns at offsets and lengths that are not whole blocks, read back by
  # qemu-io and checked in the image file itself.
  data 256 src.img
  cp src.img disk.img
  serve target=0=disk,image=disk.img --run 'unset LD_PRELOAD; qemu-io -f raw \
      -c "write -P 0xa5 100 1000" -c "write -P 0x5a 4095 2" -c "write -P 0x3c 130000 70000" \
      -c "read -P 0xa5 100 1000" -c "read -P 0x5a 4095 2" -c "read -P 0x3c 130000 70000" \
      -c "flush" "$uri"' > io.txt
  ! grep -q 'Pattern verification failed' io.txt || { cat io.txt; fail "a pattern read back wrong"; }
  [ "$(grep -c '^read ' io.txt)" = 3 ] || { cat io.txt; fail "not every read completed"; }
  /usr/bin/python3 - <<'EOF' || fail "the image file holds other bytes"
data = bytearray(open("src.img", "rb").read())
for off, n, v in ((100, 1000, 0xA5), (4095, 2, 0x5A), (130000, 70000, 0x3C)):
    data[off:off + n] = bytes([v]) * n
assert open("disk.img", "rb").read() == bytes(data)
EOF
  ;;

fat)
  # A FAT file system made here, copied in, copied out, and checked.
  truncate -s 2M fs.img
  mkfs.fat -n CARDSCSI fs.img > /dev/null
  serve target=0=disk,size=2M,image=disk.img \
    --run 'unset LD_PRELOAD; nbdcopy fs.img "$uri" && nbdcopy "$uri" out.img'
  fsck.fat -n out.img > fsck.txt || { cat fsck.txt; fail "fsck.fat finds faults"; }
  cmp fs.img out.img || fail "the file system came back changed"
  ;;

card_pull)
  # The card is pulled while nbdcopy reads (virtual time 1.6 s: start-up
  # takes about 1.5 s, the copy about 0.25 s). The copy fails with EIO, the
  # server stays up, and later reads fail the same way.
  # One request at a time: when nbdcopy gives up after the error, nothing
  # of it is left in flight. (nbdkit under the sanitizer runtime hangs at
  # exit after replies meet a closed socket, with any plugin.)
  data 1024 src.img
  serve target=0=disk,image=src.img card-pull-ns=1600000000 --run 'unset LD_PRELOAD
      nbdcopy --connections=1 --requests=1 "$uri" out.img; echo "first $?" > status.txt
      nbdinfo --size "$uri" >> status.txt
      nbdcopy --connections=1 --requests=1 "$uri" out2.img; echo "second $?" >> status.txt' 2> log.txt \
    || { cat log.txt; fail "the server failed"; }
  printf 'first 1\n1048576\nsecond 1\n' | cmp - status.txt || { cat status.txt log.txt; fail "outcomes"; }
  grep -q 'read at offset .* failed: Input/output error' log.txt || { cat log.txt; fail "no EIO for the client"; }
  grep -q 'error: READ(10) of 0:0 at LBA' log.txt || { cat log.txt; fail "no reason in the server's log"; }
  ;;

params)
  # Bad parameters stop the server before it serves, with the reason.
  check() {  # expected message, then parameters
    local want=$1; shift
    ! serve "$@" --run true 2> err.txt || fail "$* was accepted"
    grep -qF "$want" err.txt || { cat err.txt; fail "no \"$want\" for $*"; }
  }
  check 'expected host, image or image=PATH' driver=cpu
  check 'missing.mpd' driver=image=missing.mpd
  check 'unknown parameter "speed"' speed=9
  check 'target ID must be 0 to 6' target=7=disk,size=1M
  check 'target=none leaves no unit to serve' target=none
  check 'does not exist; give size= to create it' target=0=disk,image=missing.img
  check 'card-pull-ns' card-pull-ns=soon
  [ ! -e missing.img ] || fail "a missing image was created"
  serve target=0=disk,size=64K driver=host --run true || fail "driver=host was refused"
  if [ -n "${IMAGE:-}" ] && [ -f "$IMAGE" ]; then
    # The shipped image serves the same bytes as the host build.
    head -c 65536 /dev/urandom > pattern.bin
    serve target=0=disk,size=64K "driver=image=$IMAGE" \
      --run 'nbdcopy pattern.bin "$uri" && nbdcopy "$uri" back.bin' || fail "driver=image did not serve"
    cmp pattern.bin back.bin || fail "driver=image served other bytes"
  fi
  # The traces are written when the server ends.
  serve target=0=disk,size=64K trace-vcd=bus.vcd trace-regs=regs.txt \
    --run 'unset LD_PRELOAD; nbdcopy "$uri" out.img' || fail "a traced server failed"
  grep -q '^\$scope module scsi \$end' bus.vcd || fail "no bus waveform"
  grep -q ' W  8  SCSI_MODE +0x4 ' regs.txt || fail "no register trace"
  ;;

serve)
  # cardscsi serve: nbdkit with the plugin, and the URI of every export.
  data 64 src.img
  env ${PRELOAD:+LD_PRELOAD="$PRELOAD"} ASAN_OPTIONS=detect_leaks=0 CARDSCSI_NBDKIT_PLUGIN="$PLUGIN" \
    "$CARDSCSI" serve --target 0=disk,image=src.img --target 3=cdrom --socket "$work/s.sock" \
    --run 'unset LD_PRELOAD; nbdcopy "nbd+unix:///0:0?socket=$unixsocket" out.img' > uris.txt
  printf 'nbd+unix:///0:0?socket=%s\nnbd+unix:///3:0?socket=%s\n' "$work/s.sock" "$work/s.sock" | cmp - uris.txt \
    || { cat uris.txt; fail "URIs"; }
  cmp src.img out.img || fail "copy through cardscsi serve"
  # Without --run it serves until it is stopped; the URIs appear once
  # nbdkit takes connections, and its private directory goes at the end.
  env ${PRELOAD:+LD_PRELOAD="$PRELOAD"} ASAN_OPTIONS=detect_leaks=0 CARDSCSI_NBDKIT_PLUGIN="$PLUGIN" \
    "$CARDSCSI" serve --target 0=disk,image=src.img > bg.txt 2> bg.err &
  pid=$!
  for _ in $(seq 600); do [ -s bg.txt ] && break; sleep 0.1; done
  uri=$(head -n 1 bg.txt)
  [ "$(nbdinfo --size "$uri")" = 65536 ] || { cat bg.txt bg.err; fail "the URI of cardscsi serve"; }
  kill -TERM $pid
  wait $pid || { cat bg.err; fail "cardscsi serve did not end well when stopped"; }
  sock=${uri#*socket=}
  [ ! -e "$(dirname "$sock")" ] || fail "cardscsi serve left $(dirname "$sock") behind"
  # Bad options are found before nbdkit runs.
  ! "$CARDSCSI" serve --target 9=disk 2> err.txt || fail "a bad target was served"
  grep -q 'target ID must be 0 to 6' err.txt || { cat err.txt; fail "no reason for the bad target"; }
  ! "$CARDSCSI" --json serve 2> err.txt || fail "serve took --json"
  grep -q 'serve: --json is not offered' err.txt || { cat err.txt; fail "no reason for --json"; }
  ! "$CARDSCSI" serve --target none 2> err.txt || fail "an empty bus was served"
  grep -q 'leaves no unit to serve' err.txt || { cat err.txt; fail "no reason for the empty bus"; }
  ;;

*)
  fail "unknown case $case_name"
  ;;
esac
echo "ok $case_name"
