/* Logs one record per priority the Android programs use, a record with the
 * Parts' kind of doubled newline, a long one and records from two threads. */
#include <android/log.h>

#include <pthread.h>
#include <string.h>

static void *logger_thread(void *arg) {
  for (int i = 0; i < 50; ++i)
    __android_log_print(ANDROID_LOG_INFO, (const char *)arg, "thread record %d", i);
  return 0;
}

int main(void) {
  __android_log_print(ANDROID_LOG_VERBOSE, "probe", "verbose %d", 2);
  __android_log_print(ANDROID_LOG_DEBUG, "probe", "debug %s", "three");
  __android_log_print(ANDROID_LOG_INFO, "probe", "info");
  __android_log_print(ANDROID_LOG_ERROR, "probe", "[%s:%d/%s] open file  failed  :filename %s \n\n", "a.c", 7,
                      "f", "x");
  char long_text[3001];
  memset(long_text, 'L', 3000);
  long_text[3000] = 0;
  __android_log_print(ANDROID_LOG_WARN, "probe", "%s", long_text);
  pthread_t a, b;
  pthread_create(&a, 0, logger_thread, "one");
  pthread_create(&b, 0, logger_thread, "two");
  pthread_join(a, 0);
  pthread_join(b, 0);
  return 0;
}
