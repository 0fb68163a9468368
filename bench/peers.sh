#!/usr/bin/env bash
# digit_churn against PARI/GP, MPFR and Arb, side by side in one sitting: every program
# writes N places of e to a file, the places are compared, and the wall times are
# printed with each peer's time divided by digit_churn's. Missing packages are installed.
# Usage: bench/peers.sh [N...]   (default: 100000 1000000 10000000 100000000)
# Writes bench/results/peers.tsv and, with gnuplot, bench/results/peers.png. Then
# digit_churn on 1 CPU, 2 CPUs and all of them, with the CPUs it kept busy on average
# (user and system time over wall time), beside Arb (one thread) for each N up to 10^7
# (CPU_SWEEP_MAX overrides), to bench/results/cpus.tsv.
set -euo pipefail
cd "$(dirname "$0")/.."
need=""
command -v gp >/dev/null || need="$need pari-gp"
[ -e /usr/include/mpfr.h ] || need="$need libmpfr-dev"
[ -e /usr/include/arb.h ] || need="$need libflint-arb-dev"
command -v gnuplot >/dev/null || need="$need gnuplot-nox"
command -v bc >/dev/null || need="$need bc"
[ -x /usr/bin/time ] || need="$need time"
if [ -n "$need" ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $need >/dev/null
fi

build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DDIGIT_CHURN_BENCH=ON -DDIGIT_CHURN_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
gcc -O2 bench/peers/mpfr_e.c -o "$build/mpfr_e" -lmpfr -lgmp
gcc -O2 bench/peers/arb_e.c -o "$build/arb_e" -lflint-arb -lflint -lgmp

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
seconds() { local s; s=$(date +%s.%N); "$@" </dev/null >/dev/null 2>&1; echo "$(date +%s.%N) - $s" | bc; }
gp_e() {  # gp_e N FILE (gp appends to what it writes, so the file goes first)
  rm -f "$tmp/gp.raw"
  cat >"$tmp/e.gp" <<GP
default(realprecision, $(($1 + 30)));
s = Strprintf("%.$(($1 + 10))f", exp(1));
write("$tmp/gp.raw", s);
quit;
GP
  gp -q -s 4000000000 "$tmp/e.gp" && cut -c3- "$tmp/gp.raw" | head -c "$1" >"$2"
}

mkdir -p bench/results
out=bench/results/peers.tsv
printf 'digits\tcpus\tdigit_churn\tpari_gp\tmpfr\tarb\n' >"$out"
printf '%-10s %5s %12s %12s %12s %12s   %s\n' digits cpus digit_churn "PARI/GP" MPFR Arb "ratios (peer / digit_churn)"
for n in ${@:-100000 1000000 10000000 100000000}; do
  t_dc=$(seconds "$build/digit_churn" -d "$n" -f raw -e no -o "$tmp/dc.txt")
  t_gp=$(seconds gp_e "$n" "$tmp/gp.txt")
  t_mp=$(seconds "$build/mpfr_e" "$n" "$tmp/mpfr.txt")
  t_ar=$(seconds "$build/arb_e" "$n" "$tmp/arb.txt")
  for f in gp mpfr arb; do
    cmp -s "$tmp/dc.txt" "$tmp/$f.txt" || { echo "$f gives other places at $n" >&2; exit 1; }
  done
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$n" "$(nproc)" "$t_dc" "$t_gp" "$t_mp" "$t_ar" >>"$out"
  printf '%-10s %5s %12.3f %12.3f %12.3f %12.3f   %.1f %.1f %.1f\n' "$n" "$(nproc)" "$t_dc" "$t_gp" "$t_mp" "$t_ar" \
    "$(echo "$t_gp / $t_dc" | bc -l)" "$(echo "$t_mp / $t_dc" | bc -l)" "$(echo "$t_ar / $t_dc" | bc -l)"
done

gnuplot <<GNUPLOT
set terminal pngcairo size 800,560 noenhanced
set output "bench/results/peers.png"
set logscale xy
set xlabel "decimal places"
set ylabel "seconds (wall)"
set key top left
set grid
set title "e to N places, $(nproc) CPUs"
plot "$out" using 1:3 with linespoints title "digit_churn", \
     "" using 1:4 with linespoints title "PARI/GP", \
     "" using 1:5 with linespoints title "MPFR", \
     "" using 1:6 with linespoints title "Arb"
GNUPLOT
echo "wrote $out and bench/results/peers.png"

# The same places on 1 CPU, 2 CPUs and all of them.
busy() {  # busy FILE CMD...: wall seconds and average CPUs busy
  /usr/bin/time -f '%e %U %S' -o "$1" "${@:2}" </dev/null >/dev/null 2>&1
  awk '{ printf "%.3f %.1f\n", $1, ($1 > 0 ? ($2 + $3) / $1 : 0) }' "$1"
}
sweep=bench/results/cpus.tsv
printf 'digits\tcpus\tseconds\tbusy\tarb_seconds\n' >"$sweep"
printf '\n%-10s %5s %10s %10s %10s %8s\n' digits cpus seconds "CPUs busy" "Arb s" "Arb/dc"
all=$(($(nproc) - 1))
for n in ${@:-100000 1000000 10000000 100000000}; do
  [ "$n" -le "${CPU_SWEEP_MAX:-10000000}" ] || continue
  t_ar=$(seconds "$build/arb_e" "$n" "$tmp/arb.txt")
  for cpus in 0 0-1 "0-$all"; do
    read -r t b < <(busy "$tmp/time" taskset -c "$cpus" "$build/digit_churn" -d "$n" -f raw -e no -o "$tmp/dc.txt")
    cmp -s "$tmp/dc.txt" "$tmp/arb.txt" || { echo "other places at $n on CPUs $cpus" >&2; exit 1; }
    label=$(taskset -c "$cpus" nproc)
    printf '%s\t%s\t%s\t%s\t%s\n' "$n" "$label" "$t" "$b" "$t_ar" >>"$sweep"
    printf '%-10s %5s %10.3f %10.1f %10.3f %8.2f\n' "$n" "$label" "$t" "$b" "$t_ar" "$(echo "$t_ar / $t" | bc -l)"
  done
done
echo "wrote $sweep"
