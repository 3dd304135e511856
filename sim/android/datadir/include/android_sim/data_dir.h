/* The simulated phone's data directory, as every host piece finds it:
 * $TEE_DATA_DIR, else "phone-data" below the working directory (the same
 * default as tee-sim's). Its "fs" holds the normal world's file tree and
 * "properties" the Android property store. */
#ifndef ANDROID_SIM_DATA_DIR_H
#define ANDROID_SIM_DATA_DIR_H

#include <stdlib.h>

#define ANDROID_SIM_DATA_DIR_ENV "TEE_DATA_DIR"
#define ANDROID_SIM_DATA_DIR_DEFAULT "phone-data"

/* The directory as configured: possibly relative, never null or empty. */
static inline const char *android_sim_data_dir(void) {
  const char *dir = getenv(ANDROID_SIM_DATA_DIR_ENV);
  return dir && *dir ? dir : ANDROID_SIM_DATA_DIR_DEFAULT;
}

#endif
