#!/bin/sh
# Starts a small web server on 127.0.0.1:8081 and, in the foreground, a kelvane
# tunnel from 127.0.0.1:8080 to it. Ctrl-C stops both.
set -eu
binary=${1:-build/kelvane}
here=$(cd "$(dirname "$0")" && pwd)
root=$(mktemp -d)
echo "Hello through kelvane" > "$root/index.html"
python3 -m http.server 8081 --bind 127.0.0.1 --directory "$root" >/dev/null 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; rm -rf "$root"' EXIT INT TERM
cat <<MSG
kelvane listens on 127.0.0.1:8080 and relays to a demo web server on 127.0.0.1:8081.
Try it from another terminal:
    curl http://127.0.0.1:8080/
    printf 'GET / HTTP/1.0\r\n\r\n' | nc 127.0.0.1 8080
Press Ctrl-C to stop.
MSG
"$binary" --foreground --config "$here/plain-forward.json" || true
