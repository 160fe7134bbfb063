#!/usr/bin/env bash
# Checks the Windows DLL: it imports only system DLLs (no C++ runtime, winpthreads, zlib,
# libcrypto or expat DLL: those are linked in), it exports the QV* interface and expat's, and
# none of the names only the Linux build exports.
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
for name in XML_ParserCreate XML_Parse XML_ErrorString DLInit QVEncode SHLOpen StartSockLib; do
  grep -qx "$name" <<<"$exports" || { echo "missing export: $name"; exit 1; }
done
for name in QVEnumConversationSockets QVGetQueueSize QVSetConnectionTimeOut xInitSkeletonmrk InitSkeletonmrk \
            xInitSkeletonvunrt InitSkeletonvunrt gettimeofday; do
  if grep -qx "$name" <<<"$exports"; then echo "exports what the Windows build must not: $name"; exit 1; fi
done
echo "$(wc -l <<<"$exports") exports, $(grep -c '^QV' <<<"$exports") of them QV*, $(grep -c '^XML_' <<<"$exports") XML_*"
