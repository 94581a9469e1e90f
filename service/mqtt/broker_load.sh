#!/usr/bin/env bash
# What one broker on this machine carries of kavrod's traffic, against what
# a fleet of 10,000 kiosks sends. Starts Debian's mosquitto on a loopback
# port; P publishers (one connection each, like kiosks) send N status-sized
# messages each at QoS 1 to their own event topic; one subscriber at QoS 1
# takes them all, like a fleet dashboard. Prints messages/s and the ratios
# to the fleet's rates worked out in the README.
#   service/mqtt/broker_load.sh [publishers [messages-each]]
set -euo pipefail
publishers=${1:-50}
each=${2:-20000}
total=$((publishers * each))

broker=$(command -v mosquitto || echo /usr/sbin/mosquitto)
dir=$(mktemp -d /tmp/kavro-broker-load-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
{
  echo "listener $port 127.0.0.1"
  echo "allow_anonymous true"
  echo "max_queued_messages 0"
  if [ "$(id -u)" = 0 ]; then echo "user root"; fi
} >"$dir/mosquitto.conf"
"$broker" -c "$dir/mosquitto.conf" >"$dir/broker.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done

# A status message as kavrod sends it, 356 bytes.
payload='{"cardReader":{"media":"present"},"common":{"device":"online"},"kavro":{"address":0,"binCount":3,"line":"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0","name":"CardReader1","port":"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0","profile":"kavro-sim","rate":9600,"state":"313130303330"},"since":"2026-12-24T22:14:16.791Z"}'
awk -v n="$each" -v p="$payload" 'BEGIN { for (i = 0; i < n; i++) print p }' >"$dir/lines"

mosquitto_sub -h 127.0.0.1 -p "$port" -q 1 -t 'kavro/+/+/event' -C "$total" >/dev/null &
sub=$!
sleep 0.5
start=$(date +%s.%N)
for i in $(seq "$publishers"); do
  mosquitto_pub -h 127.0.0.1 -p "$port" -q 1 -l -t "kavro/kiosk-$(printf %05d "$i")/CardReader1/event" \
    <"$dir/lines" &
  pids+=($!)
done
if ! timeout 300 tail --pid="$sub" -f /dev/null; then
  echo "the subscriber did not get all $total messages within 300 s" >&2
  exit 1
fi
end=$(date +%s.%N)

python3 - "$publishers" "$each" "$start" "$end" "${#payload}" <<'PY'
import sys
publishers, each, start, end, size = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
total = publishers * each
rate = total / (end - start)
# The fleet's rates, as worked out in the README.
typical, peak = 833, 20000
print(f"{publishers} publishers x {each} messages of {size} bytes at QoS 1, one subscriber")
print(f"broker carried {rate:,.0f} messages/s in and the same out ({rate * size / 1e6:.1f} MB/s each way)")
print(f"ratio to a 10,000-kiosk fleet, typical ({typical} msg/s): {rate / typical:.1f}x")
print(f"ratio to the same fleet, every unit changing state on every poll ({peak:,} msg/s): {rate / peak:.2f}x")
PY
