// The base record pointer; null until the application allocates the record.
#include "fp_core/fp_ta_services.h"

pv_base_data_t* g_base_data = nullptr;
