#!/usr/bin/env bash
# brisvane-cli.exe under wine runs the app's commands against the real practice service (the Linux
# build's), from sign-up to sign-out, with the same checks as on Linux; the token files must hold
# the system's protected bytes. The service's certificate is signed by the test CA that
# scripts/test-windows.sh put into the wine prefix's Root store.
# Usage: cli_flow.sh BRISVANE_CLI_EXE BRISVANE_PRACTICE CERTS_DIR
set -euo pipefail

exe=${1:?usage: cli_flow.sh BRISVANE_CLI_EXE BRISVANE_PRACTICE CERTS_DIR}
practice=${2:?}
certs=${3:?}
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$practice" ] || { echo "cli_flow: no practice service at $practice (run make build)" >&2; exit 1; }

wrapper_dir=$(mktemp -d "${TMPDIR:-/tmp}/wine-cli-XXXXXX")
trap 'rm -rf "$wrapper_dir"' EXIT
# A console program on Windows ends its lines with CR LF; the shared checks match whole lines.
cat >"$wrapper_dir/brisvane-cli" <<EOF
#!/usr/bin/env bash
wine "$exe" "\$@" > >(tr -d '\r') 2> >(tr -d '\r' >&2)
EOF
chmod +x "$wrapper_dir/brisvane-cli"

# Windows' data protection blob, or wine's (see src/auth/protect_windows.cpp).
export TOKEN_FILE_HEADERS="01000000d08c9ddf0115d1118c7a00c04fc297eb 0100000057696e652043727970743332206f6b00"
export PRACTICE_CERTS=$certs
# Each round of two sign-ins at once costs five starts of wine: a few rounds show that the
# processes share the token lock (the Linux run does the many).
export RACE_ROUNDS=${RACE_ROUNDS:-4}
"$here/../server/cli_flow.sh" "$wrapper_dir/brisvane-cli" "$practice"
