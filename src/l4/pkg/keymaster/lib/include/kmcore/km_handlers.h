/* The command handlers the entry dispatches to (commands 13 to 27). Each reads
 * and writes the message itself and reports in the result word. */
#ifndef KMCORE_KM_HANDLERS_H
#define KMCORE_KM_HANDLERS_H

#ifdef __cplusplus
extern "C" {
#endif

void keymaster_generate_key(void *message);
void keymaster_get_support_algo(void *message);
void keymaster_get_support_block_mode(void *message);
void keymaster_get_support_padding(void *message);
void keymaster_get_support_digests(void *message);
void keymaster_get_support_import_format(void *message);
void keymaster_get_support_export_format(void *message);
void keymaster_get_key_characteristics(void *message);
void keymaster_import_key(void *message);
void keymaster_export_key(void *message);
void keymaster_delete_key(void *message);
void keymaster_begin(void *message);
void keymaster_update(void *message);
void keymaster_finish(void *message);

#ifdef __cplusplus
}
#endif

#endif
