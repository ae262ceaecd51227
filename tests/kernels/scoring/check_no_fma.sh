#!/bin/sh
# Fails when any of the given object archives holds a fused multiply-add
# instruction (FMA3 vfmadd/vfmsub/vfnmadd/vfnmsub, FMA4 likewise), and when
# the disassembly does not look like our kernels at all, so that a missing
# or empty archive cannot pass unnoticed.
#   check_no_fma.sh OBJDUMP ARCHIVE...
set -eu
objdump=$1
shift
status=0
for archive in "$@"; do
    listing=$("$objdump" -d --no-show-raw-insn "$archive") || {
        echo "cannot disassemble $archive" >&2; exit 1; }
    if ! printf '%s\n' "$listing" | grep -q 'addsd\|addpd'; then
        echo "$archive: no floating-point additions found; wrong file?" >&2
        status=1
    fi
    fused=$(printf '%s\n' "$listing" | grep -E '\s(v)?f(n)?m(add|sub)[0-9a-z]*\s' || true)
    if [ -n "$fused" ]; then
        echo "$archive holds fused multiply-add instructions:" >&2
        printf '%s\n' "$fused" | head -20 >&2
        status=1
    fi
done
case "$*" in
    *scoring*) ;;
    *) echo "the scoring kernel was not checked" >&2; status=1 ;;
esac
exit $status
