// Runs the compass library's fits and orientation on data from stdin, for
// the python checks against numpy:
//   sphere <n>      then n lines "x y z"  ->  "ok cx cy cz r" or "fail"
//   ellipsoid <n>   then n lines "x y z"  ->  "<status> cx cy cz s0 .. s8"
//   orient ax ay az mx my mz              ->  "azimuth pitch roll" (radians)
#include <cstdio>
#include <cstring>

#include "compass/rmq_data.h"
#include "rmq_fit.h"
#include "rmq_orient.h"

namespace {

bool read_set(int n, float* set) {
  if (n < 0 || n > RMQ_SET_CAPACITY) return false;
  for (int i = 0; i < n; ++i) {
    if (std::scanf("%f %f %f", &set[i], &set[RMQ_SET_CAPACITY + i], &set[2 * RMQ_SET_CAPACITY + i]) != 3)
      return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    std::printf("Usage: compass_fit_probe < commands\n"
                "  sphere N | ellipsoid N (then N lines \"x y z\") | orient ax ay az mx my mz\n");
    return 0;
  }
  static float set[3 * RMQ_SET_CAPACITY];
  char cmd[32];
  while (std::scanf("%31s", cmd) == 1) {
    if (std::strcmp(cmd, "orient") == 0) {
      float a[3], m[3], out[3];
      if (std::scanf("%f %f %f %f %f %f", &a[0], &a[1], &a[2], &m[0], &m[1], &m[2]) != 6) return 2;
      rmq::orientation(a, m, out);
      std::printf("%.9g %.9g %.9g\n", out[0], out[1], out[2]);
      continue;
    }
    int n = 0;
    if (std::scanf("%d", &n) != 1 || !read_set(n, set)) return 2;
    float c[3], r = 0, s[9];
    if (std::strcmp(cmd, "sphere") == 0) {
      if (rmq::sphere_fit(set, n, c, &r))
        std::printf("ok %.9g %.9g %.9g %.9g\n", c[0], c[1], c[2], r);
      else
        std::printf("fail\n");
    } else if (std::strcmp(cmd, "ellipsoid") == 0) {
      const int status = rmq::ellipsoid_fit(set, n, c, s);
      std::printf("%d %.9g %.9g %.9g", status, c[0], c[1], c[2]);
      for (float v : s) std::printf(" %.9g", v);
      std::printf("\n");
    } else {
      std::fprintf(stderr, "compass_fit_probe: unknown command '%s'\n", cmd);
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
