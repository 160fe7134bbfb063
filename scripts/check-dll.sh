#!/usr/bin/env bash
# Checks the Windows DLL: it imports only system DLLs (no C++ runtime, winpthreads, zlib,
# libcrypto or expat DLL: those are linked in), it exports the client interface of QVApi.h and
# expat's, and none of the names only the Linux build exports.
# usage: check-dll.sh <QVApi30.dll>
set -euo pipefail
dll=$1
dump=$(x86_64-w64-mingw32-objdump -p "$dll")
imports=$(sed -n 's/^\s*DLL Name: //p' <<<"$dump")
echo "imports: $(tr '\n' ' ' <<<"$imports")"
system='^(KERNEL32|USER32|ADVAPI32|WS2_32|msvcrt|GDI32|CRYPT32|bcrypt|SHELL32|ole32|OLEAUT32|api-ms-win-[a-z0-9-]+)\.dll$'
bad=$(grep -viE "$system" <<<"$imports" || true)
[ -z "$bad" ] || { echo "imports a DLL that is not a system DLL: $bad"; exit 1; }
exports=$(sed -n 's/^\s*\[\s*[0-9]*\] \([A-Za-z_][A-Za-z0-9_]*\)$/\1/p' <<<"$dump")
# The client interface: every function its header exports on Windows, and none of those the
# Linux build alone exports (QVEnumConversationSockets, QVGetQueueSize, QVSetConnectionTimeOut
# among them).
header=$(dirname "$0")/../include/QVApi.h
declared() { sed -nE "s/^$1 [^(]*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)\(.*/\1/p" "$header"; }
client=$(declared QV_EXPORT)
linux_only=$(declared QVAPI_LINUX_EXPORT)
[ "$(wc -l <<<"$client")" -gt 50 ] && [ -n "$linux_only" ] || { echo "no declarations read from $header"; exit 1; }
for name in XML_ParserCreate XML_Parse XML_ErrorString DLInit QVEncode SHLOpen StartSockLib $client; do
  grep -qx "$name" <<<"$exports" || { echo "missing export: $name"; exit 1; }
done
for name in QVEnumConversationSockets QVGetQueueSize QVSetConnectionTimeOut xInitSkeletonmrk InitSkeletonmrk \
            xInitSkeletonvunrt InitSkeletonvunrt gettimeofday $linux_only; do
  if grep -qx "$name" <<<"$exports"; then echo "exports what the Windows build must not: $name"; exit 1; fi
done
echo "$(wc -l <<<"$exports") exports, $(grep -c '^QV' <<<"$exports") of them QV*, $(grep -c '^XML_' <<<"$exports") XML_*"
