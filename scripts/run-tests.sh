#!/usr/bin/env bash
# Builds everything twice (optimised, and with ASan+UBSan) and runs every test
# in both, then runs the benchmarks once briefly so they keep working.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
jobs=${JOBS:-$(nproc)}

status=0
for kind in release asan; do
  dir=$root/build/$kind
  echo "== build ($kind)"
  "$root/scripts/build.sh" "$dir" "$kind"
  echo "== test ($kind)"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  # The sanitizer build leaves out the longest sensor and fingerprint phone
  # flows (each boots its own phone); they run in the release build, and
  # their code paths run here through the module tests and
  # tee_sim.fp_ta_phone / fp_new_user.
  skip='^$'
  [ "$kind" = asan ] && skip='^(tee_sim\.(sensor_cli|fp_ta_sensors|fp_slots|payment_fp_ta|fp_op_budget)|FpLoopPhone\..*|ridgemond\.phone)$'
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 -E "$skip" || status=1
done

# The host binder and the fingerprint daemon once more under ThreadSanitizer
# (callbacks replaced while HAL threads fire events): only their targets.
echo "== build (tsan: host binder and ridgemond)"
tsan=$root/build/tsan
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEE_WERROR=ON -DTEE_TSAN=ON -DTEE_SIM_FP_TA= >/dev/null
cmake --build "$tsan" -j "$jobs" --target ridgemond_test servicemanager_test binder_parcel_test \
  servicemanager ridgemond ridgemond_probe ridgemond_test_hal android_logsink pv_hal_test
echo "== test (tsan)"
ctest --test-dir "$tsan" -j "$jobs" --output-on-failure --timeout 300 -R 'Ridgemond\.|ServiceManager\.|BinderParcel\.|PvHal\.' || status=1

if [ -x "$root/build/release/bench/ipc_bench" ]; then
  echo "== benchmark (brief)"
  "$root/build/release/bench/ipc_bench" --benchmark_min_time=0.05 || status=1
fi
fp_core_bench=$root/build/release/pv_ta/Locals/Code/fp_core/bench/fp_core_bench
if [ -x "$fp_core_bench" ]; then
  echo "== algorithm core benchmark (brief)"
  "$fp_core_bench" --benchmark_min_time=0.02 || status=1
fi
fp_latency_bench=$root/build/release/tools/tee-sim/tee_sim_fp_latency_bench
if [ -x "$fp_latency_bench" ]; then
  echo "== fingerprint latency benchmark (brief)"
  "$fp_latency_bench" --brief || status=1
fi
phone_bench=$root/build/release/tools/tee-sim/tee_sim_phone_bench
if [ -x "$phone_bench" ]; then
  echo "== phone benchmark (brief)"
  "$phone_bench" --brief || status=1
fi
binder_bench=$root/build/release/sim/android/binder/bench/binder_bench
if [ -x "$binder_bench" ]; then
  echo "== host binder benchmark (brief)"
  "$binder_bench" "$root/build/release/sim/android/servicemanager/servicemanager" --brief || status=1
fi
km_payment_bench=$root/build/release/src/l4/pkg/keymaster/lib/tests/km_payment_bench
if [ -x "$km_payment_bench" ]; then
  echo "== payment statement benchmark (brief)"
  "$km_payment_bench" --brief || status=1
fi
kmcore_bench=$root/build/release/src/l4/pkg/keymaster/lib/bench/kmcore_bench
if [ -x "$kmcore_bench" ]; then
  echo "== keymaster core signing benchmark (brief)"
  "$kmcore_bench" --brief || status=1
fi
msdc_bench=$root/build/release/src/l4/pkg/Zqsst/server/tests/msdc_bench
if [ -x "$msdc_bench" ]; then
  echo "== card driver benchmark (brief)"
  "$msdc_bench" --brief || status=1
fi
image_bench=$root/build/release/tools/tee-sim/tee_sim_image_bench
if [ -x "$image_bench" ]; then
  echo "== image service benchmark (brief)"
  "$image_bench" --brief || status=1
fi
exit $status
