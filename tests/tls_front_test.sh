#!/bin/sh
# TLS in front of the server, as doc/security.md describes it: the real server on
# a loopback port, stunnel in front of it with the committed example
# configuration (its addresses and files pointed at this test's), and
# openssl s_client as the client. A client with a certificate from the
# clients' CA gets its set saved and its evaluation's reply; one without a
# certificate, or with one from another CA, gets nothing and changes
# nothing. Everything on 127.0.0.1; every wait has a deadline.
#   tls_front_test.sh SERVER_BINARY EXAMPLE_CONF
# Exits 77 (skipped) where stunnel4 or openssl is not installed.
set -eu
server=$1
example=$2
for tool in stunnel4 openssl timeout; do
  if ! command -v $tool >/dev/null 2>&1; then
    echo "tls test SKIPPED: $tool is not installed (apt-get install stunnel4 openssl)"
    exit 77
  fi
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/value-tls-test-XXXXXX")
server_pid=
stunnel_pid=
cleanup() {
  for pid in $stunnel_pid $server_pid; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "tls test: $*" >&2
  for log in server.err stunnel.log client.err; do
    [ -s "$dir/$log" ] && { echo "--- $log" >&2; tail -n 20 "$dir/$log" >&2; }
  done
  exit 1
}
# wait_until SECONDS COMMAND...: true once COMMAND is, false at the deadline.
wait_until() {
  deadline=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}
alive() { kill -0 "$1" 2>/dev/null; }

# Certificates, made as doc/security.md makes them: the server's (self-signed,
# for 127.0.0.1), the clients' CA and a client of it, and a client of
# another CA.
new_pair() {  # NAME SUBJECT [OPTION...]: a key and a request, or with -x509 a certificate
  name=$1 subject=$2
  shift 2
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$subject" \
    -keyout "$dir/$name.key" "$@" 2>/dev/null
}
self_signed() {
  name=$1 subject=$2
  shift 2
  new_pair "$name" "$subject" -x509 -days 1 -out "$dir/$name.crt" "$@"
}
signed_by() {
  new_pair "$1" "$1" -new -out "$dir/$1.csr" &&
    openssl x509 -req -in "$dir/$1.csr" -CA "$dir/$2.crt" -CAkey "$dir/$2.key" -days 1 \
      -out "$dir/$1.crt" 2>/dev/null
}
self_signed server 127.0.0.1 -addext subjectAltName=IP:127.0.0.1 &&
  self_signed clients-ca "value clients" && self_signed other-ca "other clients" &&
  signed_by client clients-ca && signed_by stranger other-ca ||
  fail "openssl cannot make the certificates"

# The server, on a port of the system's choosing on the loopback address
# (or on every IPv4 interface where it has no --listen).
if "$server" --help 2>&1 | grep -q -- --listen; then set -- --listen 127.0.0.1:0; else set -- 0; fi
(cd "$dir" && exec env STORE_CIPHER_KEY=tlstestky "$server" "$@" >"$dir/server.out" 2>"$dir/server.err") &
server_pid=$!
port_of_server() {
  sed -n 's/.*listening on[^;]*[^0-9]\([0-9][0-9]*\)\($\|[;,]\).*/\1/p' "$dir/server.err" | head -n 1
}
server_listens() { [ -n "$(port_of_server)" ] || ! alive "$server_pid"; }
wait_until 20 server_listens && alive "$server_pid" || fail "the server did not start"
port=$(port_of_server)

# stunnel with the example's settings, on a free port: a port taken by
# another program makes it exit, and another is tried. The port is below the
# range the system gives out for outgoing connections and port 0, which
# other tests running meanwhile may fill.
bound() { grep -q "bound to 127.0.0.1:$tls_port" "$dir/stunnel.log" || ! alive "$stunnel_pid"; }
first_ephemeral=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
[ "$first_ephemeral" -gt 11000 ] || first_ephemeral=32768
for attempt in 1 2 3 4 5; do
  tls_port=$((10000 + $(od -An -N2 -tu2 /dev/urandom) % (first_ephemeral - 10000)))
  sed -e "s|^accept = .*|accept = 127.0.0.1:$tls_port|" \
      -e "s|^connect = .*|connect = 127.0.0.1:$port|" \
      -e "s|^cert = .*|cert = $dir/server.crt|" \
      -e "s|^key = .*|key = $dir/server.key|" \
      -e "s|^CAfile = .*|CAfile = $dir/clients-ca.crt|" \
      -e '/^setuid =/d' -e '/^setgid =/d' \
      -e 's|^pid =.*|&\ndebug = info|' "$example" >"$dir/stunnel.conf"
  grep -q "^accept = 127.0.0.1:$tls_port$" "$dir/stunnel.conf" &&
    grep -q "^CAfile = $dir/" "$dir/stunnel.conf" ||
    fail "the example configuration has no accept or CAfile line to point at the test"
  stunnel4 "$dir/stunnel.conf" 2>"$dir/stunnel.log" &
  stunnel_pid=$!
  wait_until 20 bound || fail "stunnel did not start"
  alive "$stunnel_pid" && break
  stunnel_pid=
done
[ -n "$stunnel_pid" ] || fail "stunnel found no free port in 5 attempts"

# request REQUEST [CLIENT]: the reply through TLS, with CLIENT's certificate.
request() {
  printf '%s' "$1" >"$dir/request"
  shift
  cert=
  [ $# -eq 0 ] || cert="-cert $dir/$1.crt -key $dir/$1.key"
  # shellcheck disable=SC2086
  timeout 10 openssl s_client -connect "127.0.0.1:$tls_port" -quiet -verify_return_error \
    -CAfile "$dir/server.crt" -verify_ip 127.0.0.1 $cert <"$dir/request" 2>>"$dir/client.err" || true
}

[ -z "$(request '|1|2|3|=2.5;' client)" ] || fail "a set through TLS got reply bytes"
reply=$(request '|1|2|3|*2' client)
[ "$reply" = 5 ] || fail "the evaluation through TLS replied '$reply', not 5"
for who in "" stranger; do
  reply=$(request '|1|2|3|=9;' $who)
  [ -z "$reply" ] || fail "a client ${who:-without a certificate} got '$reply'"
  reply=$(request '|1|2|3|*2' $who)
  [ -z "$reply" ] || fail "a client ${who:-without a certificate} got '$reply'"
done
reply=$(request '|1|2|3|*2' client)
[ "$reply" = 5 ] || fail "after the refused clients the value is '$reply'/2, not 2.5"
echo "tls test: passed (stunnel on 127.0.0.1:$tls_port, server on port $port)"
