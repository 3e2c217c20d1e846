#!/bin/sh
# nerix-reg import of one value into stores of several sizes: what an import
# costs as the store grows. Each store holds N keys of one value each under
# Software\Bulk beside the product's key; the import sets one value of the
# product's key. Median of 5 imports a size.
#
# Usage: bench/posix/reg_import.sh [NERIX_REG] [SIZES...]
set -eu
tool=${1:-build/bin/nerix-reg}
[ $# -gt 0 ] && shift
sizes=${*:-10000 20000 40000}
work=$(mktemp -d "${TMPDIR:-/tmp}/nerix-reg-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Velmora\\Nerix]\r\n"arg.1"="-dNOPAUSE"\r\n' > "$work/one.reg"
for size in $sizes; do
    NERIX_REGISTRY_ROOT="$work/store-$size"
    export NERIX_REGISTRY_ROOT
    awk -v n="$size" 'BEGIN { printf "Windows Registry Editor Version 5.00\r\n\r\n";
        for (i = 0; i < n; i++) printf "[HKEY_LOCAL_MACHINE\\Software\\Bulk\\k%d]\r\n\"v\"=\"x\"\r\n", i }' > "$work/bulk.reg"
    "$tool" import "$work/bulk.reg" > /dev/null
    times=""
    for run in 1 2 3 4 5; do
        start=$(date +%s.%N)
        "$tool" import "$work/one.reg" > /dev/null
        end=$(date +%s.%N)
        times="$times $(echo "$end - $start" | bc)"
    done
    median=$(printf '%s\n' $times | sort -n | sed -n 3p)
    printf '%s keys: %s s (runs:%s)\n' "$size" "$median" "$times"
done
