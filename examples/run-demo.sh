#!/bin/sh
# Starts a small web server on 127.0.0.1:8081 and, in the foreground, a kelvane
# tunnel from 127.0.0.1:8080 to it. Ctrl-C stops both.
set -eu
binary=${1:-build/kelvane}
here=$(cd "$(dirname "$0")" && pwd)
config=$here/plain-forward.json
# The ports come from the configuration, so that it alone says where the demo runs.
ports=$(python3 -c 'import json, sys
t = json.load(open(sys.argv[1]))["tunnels"][0]
print(t["listen"]["port"], t["connect"]["port"])' "$config")
listen=${ports% *}
backend=${ports#* }
# Binds as the two servers do (SO_REUSEADDR), so that only a listener counts as taken.
port_free() {
    python3 -c 'import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))' "$1" 2>/dev/null
}
for port in "$listen" "$backend"; do
    if ! port_free "$port"; then
        echo "run-demo: port 127.0.0.1:$port is taken; stop what listens there and try again." >&2
        exit 1
    fi
done
root=$(mktemp -d)
echo "Hello through kelvane" > "$root/index.html"
python3 -m http.server "$backend" --bind 127.0.0.1 --directory "$root" >/dev/null 2>&1 &
server=$!
# Waits for the server, so that its port is free again once the demo has ended.
cleanup() { kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$root"; }
trap cleanup EXIT
# Ctrl-C reaches kelvane as well, which stops cleanly: the demo then ends with its status.
interrupted=""
trap 'interrupted=1' INT TERM
cat <<MSG
kelvane listens on 127.0.0.1:$listen and relays to a demo web server on 127.0.0.1:$backend.
Try it from another terminal:
    curl http://127.0.0.1:$listen/
    printf 'GET / HTTP/1.0\r\n\r\n' | nc 127.0.0.1 $listen
Press Ctrl-C to stop.
MSG
[ -z "$interrupted" ] || exit 130
# kelvane's own lines say why a start failed; its status is the demo's.
status=0
"$binary" --foreground --config "$config" || status=$?
exit "$status"
