// The image record pointer; null until the application allocates the record.
#include "pv_broken/pv_broken.h"

uint8_t* g_image_data = nullptr;
