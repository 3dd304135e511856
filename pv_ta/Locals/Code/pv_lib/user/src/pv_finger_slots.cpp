// Finger slots of the active group: the index table, loading a group from
// its stored objects (main object, else backup), saving and removing
// fingers, enumeration and the finger-list hook.
#include <cstdio>
#include <cstring>

#include "fp_core/fp_ta_services.h"
#include "pv_algo.h"
#include "pv_platform/pv_config.h"
#include "pv_platform/pv_log.h"
#include "pv_platform/pv_tee_storage.h"
#include "pv_secure_object/pv_secure_object.h"
#include "pv_user/pv_user.h"
#include "pv_user_internal.h"

// Links slot numbers, which name the stored objects, with finger ids, which the algorithm adapter
// works with; an entry of 0 is a free slot. Switching the group clears the table and refills it
// from storage. Saving picks a slot through the table, writes the object and then records the id;
// removing finds the slot, deletes both objects and then clears the entry. The table has to be
// created by its init function first, because without one no slot lookup succeeds.
uint32_t* g_finger_index_hash_table = nullptr;
uint32_t g_finger_index_slots = 0;

namespace {

constexpr char kLoadFinger[] = "pv_ta_load_finger";
constexpr char kSaveAuthToken[] = "pv_ta_save_auth_token";

// Fixed-size text returned by value, so a name needs no heap block and no release.
struct object_name {
    char text[PV_SO_NAME_MAX + 1];
};

// Group 5, slot 2 gives finger_5_2.so, and finger_5_2_bak.so for the backup. The name carries the
// slot and not the finger id, so the id is known only once the object has been loaded. A changed
// pattern would no longer find objects stored under the old one.
object_name finger_object(uint32_t group_id, uint32_t slot, bool backup) {
    object_name n{};
    std::snprintf(n.text, sizeof n.text, backup ? "finger_%u_%u_bak.so" : "finger_%u_%u.so", group_id, slot);
    return n;
}

bool exists(const char* name) { return pv_tee_object_exist(name) == PV_SUCCESS; }

// Loads one object and adds its finger: 0 and the id, or the first error.
uint32_t add_from(const char* name, uint32_t group_id, uint32_t* finger_id, uint8_t** bytes, uint32_t* length) {
    // The buffer passes to the caller, which releases it on failure too, since the load may
    // succeed and the add then fail.
    uint32_t err = pv_so_load_persistent_object(name, bytes, length);
    if (err == PV_SUCCESS) err = pv_algo_add(*bytes, *length, group_id, finger_id);
    return err;
}

// Clearing the pointer lets load_slot use the same variable for its second attempt without freeing
// the first block twice.
void release(uint8_t** bytes) {
    pv_free(*bytes);
    *bytes = nullptr;
}

// The result is constantly true, so load_slot can return it directly as its signal to stop.
bool stop_at_limit(const char* name) {
    pv_log_line("%s[%s] reach to the up limit when add so(%s)", PV_TA_LOG_PREFIX, kLoadFinger, name);
    pv_ta_exit(kLoadFinger, PV_ERROR_REACH_FINGERS_UPLIMIT);
    pv_log_line("%s[%s] reach to the up limit", PV_TA_LOG_PREFIX, kLoadFinger);
    return true;
}

// Slot i of the group: the main object, else the backup. True when loading
// must stop (the adapter's list is full).
bool load_slot(uint32_t group_id, uint32_t slot) {
    const object_name main = finger_object(group_id, slot, false);
    const object_name backup = finger_object(group_id, slot, true);
    // A slot with neither object is simply free.
    if (!exists(main.text) && !exists(backup.text)) return false;
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    uint32_t finger_id = 0;
    // Tried even when only the backup exists; a failure here leads on to the backup below.
    uint32_t err = add_from(main.text, group_id, &finger_id, &bytes, &length);
    if (err == PV_SUCCESS) {
        // A good main object refreshes its backup.
        if (pv_so_save_persistent_object(backup.text, bytes, length) != PV_SUCCESS) {
            pv_log_line("%s[%s] sync data to backup object(%s) failed.", PV_TA_LOG_PREFIX, kLoadFinger, backup.text);
        }
        // Released only now because the backup was written from the same bytes. A failed backup
        // write is logged but does not cost the finger its slot.
        release(&bytes);
        g_finger_index_hash_table[slot] = finger_id;
        return false;
    }
    release(&bytes);
    // Checked before the fallback: a full list is no fault of the main object, so the backup is
    // not tried.
    if (err == PV_ERROR_REACH_FINGERS_UPLIMIT) return stop_at_limit(main.text);
    // These three errors mean an unusable stored object and pass without this log line; other
    // errors are logged, and the backup is tried either way.
    if (err != PV_ERROR_OPEN_SECURE_OBJECT_FAILED && err != PV_ERROR_READ_SECURE_OBJECT_FAILED &&
        err != PV_ERROR_CORRUPT_OBJECT) {
        pv_log_line("%s[%s] fail to add finger(%s)", PV_TA_LOG_PREFIX, kLoadFinger, main.text);
    }
    // The main object is broken or missing: the backup stands in for it
    // (the main object is left as it is).
    err = add_from(backup.text, group_id, &finger_id, &bytes, &length);
    release(&bytes);
    if (err == PV_SUCCESS) {
        g_finger_index_hash_table[slot] = finger_id;
        return false;
    }
    pv_log_line("%s[%s] load finger(%s) failed", PV_TA_LOG_PREFIX, kLoadFinger, backup.text);
    pv_ta_exit(kLoadFinger, err);
    if (err == PV_ERROR_REACH_FINGERS_UPLIMIT) return stop_at_limit(backup.text);
    // The entry keeps the 0 set by the group switch, so the slot counts as free and loading goes
    // on with the next one.
    return false;
}

// Stores the current user id and authenticator id together. A failure is only logged, so the
// finger save that led here still succeeds.
void save_auth_token() {
    uint8_t record[PV_AUTH_TOKEN_RECORD_SIZE];
    if (pv_so_get_auth_token_pdu(record, sizeof record, g_user_id, g_authenticator_id) != PV_SUCCESS ||
        pv_so_save_persistent_object("auth_token.so", record, sizeof record) != PV_SUCCESS) {
        pv_log_line("%s[%s] save auth token failed", PV_TA_LOG_PREFIX, kSaveAuthToken);
    }
    std::memset(record, 0, sizeof record);
}

// Deletes a stored object; one that is not there counts as deleted.
uint32_t delete_object(const char* name, uint32_t finger_id) {
    // This lets an interrupted removal be repeated: if the backup went but the main object did
    // not, the second run passes over the backup and deletes the main object.
    if (!exists(name)) return PV_SUCCESS;
    const uint32_t err = pv_so_delete_persistent_object(name);
    if (err != PV_SUCCESS) {
        pv_log_line("%s[%s] fail to delete so(%s) for finger(%u)", PV_TA_LOG_PREFIX, "pv_ta_remove", name, finger_id);
    }
    return err;
}

}  // namespace

// On success the caller owns both arrays and returns them through pv_ta_free_finger_list; on
// failure they are already released and the list is empty.
uint32_t pv_ta_list_fingers(pv_ta_finger_list* list) {
    *list = pv_ta_finger_list{};
    // The adapter call below takes no capacity, so both arrays are sized beforehand for the larger
    // of the two limits.
    const uint32_t room = g_algo_config.max_fingers_per_user > PV_TA_LIST_MAX ? g_algo_config.max_fingers_per_user
                                                                             : PV_TA_LIST_MAX;
    list->group_ids = static_cast<uint32_t*>(pv_malloc(room * sizeof(uint32_t)));
    list->finger_ids = static_cast<uint32_t*>(pv_malloc(room * sizeof(uint32_t)));
    if (list->group_ids == nullptr || list->finger_ids == nullptr) {
        pv_ta_free_finger_list(list);
        return PV_ERROR_OUT_OF_MEMORY;
    }
    const uint32_t err = pv_algo_enumerate(list->group_ids, list->finger_ids, &list->count);
    if (err != PV_SUCCESS || list->count > room) {
        pv_ta_free_finger_list(list);
        return err != PV_SUCCESS ? err : PV_ERROR_GENERIC;
    }
    return PV_SUCCESS;
}

void pv_ta_free_finger_list(pv_ta_finger_list* list) {
    pv_free(list->group_ids);
    pv_free(list->finger_ids);
    *list = pv_ta_finger_list{};
}

// Replaces any earlier table. The slot count stays 0 until the allocation has succeeded, so it
// never promises entries that do not exist. A configured maximum of 0 is a success without a
// table.
uint32_t pv_ta_init_finger_index_hash_table() {
    pv_free(g_finger_index_hash_table);
    g_finger_index_hash_table = nullptr;
    g_finger_index_slots = 0;
    const uint32_t slots = g_config.max_fingers_per_user;
    if (slots == 0) return PV_SUCCESS;
    g_finger_index_hash_table = static_cast<uint32_t*>(pv_malloc(slots * sizeof(uint32_t)));
    if (g_finger_index_hash_table == nullptr) {
        pv_log_line("%s[%s] out of memory for finger index hash table", PV_TA_LOG_PREFIX,
                    "pv_ta_init_finger_index_hash_table");
        return pv_ta_exit("pv_ta_init_finger_index_hash_table", PV_ERROR_OUT_OF_MEMORY);
    }
    g_finger_index_slots = slots;
    return PV_SUCCESS;
}

// Returns the lowest slot that fits: one holding the id or, for a newly enrolled finger, a free
// one. With the table {7, 0, 9}, stored finger 9 gets slot 2 and newly enrolled finger 12 gets
// slot 1. Finger 12 with any other status gets PV_ERROR_REACH_FINGERS_UPLIMIT, as does any finger
// when there is no table.
uint32_t pv_ta_find_slot_for_finger(uint32_t status, uint32_t finger_id, uint32_t* slot) {
    if (slot == nullptr) {
        pv_log_line("%s[%s] bad parameter", PV_TA_LOG_PREFIX, __func__);
        return pv_ta_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    for (uint32_t i = 0; g_finger_index_hash_table != nullptr && i < g_finger_index_slots; ++i) {
        const uint32_t held = g_finger_index_hash_table[i];
        if (held == finger_id || (status == PV_FINGER_STATUS_ENROLLED && held == 0)) {
            *slot = i;
            return PV_SUCCESS;
        }
    }
    pv_log_line("%s[%s] can not find the slot for finger(%u)", PV_TA_LOG_PREFIX, __func__, finger_id);
    return pv_ta_exit(__func__, PV_ERROR_REACH_FINGERS_UPLIMIT);
}

uint32_t pv_ta_switch_fingerprint_user(uint32_t group_id) {
    // Set before anything is loaded; commands that select a group on demand test this flag and
    // then skip their own switch.
    g_set_active_group_flag = 1;
    const uint32_t err = pv_algo_set_active_group(group_id);
    if (g_finger_index_hash_table != nullptr) {
        // The old ids belong to the previous group; left in place they would occupy slots and
        // match lookups in the new one.
        std::memset(g_finger_index_hash_table, 0, g_finger_index_slots * sizeof(uint32_t));
    }
    if (g_finger_index_hash_table == nullptr || g_finger_index_slots == 0) {
        if (err != PV_SUCCESS) return pv_ta_exit(__func__, err);
        return err;
    }
    for (uint32_t slot = 0; slot < g_finger_index_slots; ++slot) {
        // Only a full adapter list ends the loop; an empty or unreadable slot does not.
        if (load_slot(group_id, slot)) break;
    }
    return PV_SUCCESS;
}

uint32_t pv_ta_set_active_group(uint8_t* payload) {
    if (payload == nullptr) {
        pv_log_line("%s[%s] bad parameters. cmd=%s", PV_TA_LOG_PREFIX, __func__, shown(payload));
        return pv_ta_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    return pv_ta_switch_fingerprint_user(pv_ta_rd32(payload, PV_TA_FIELD_GROUP_ID));
}

uint32_t pv_ta_enumerate(uint8_t* payload) {
    if (payload == nullptr) return pv_ta_exit(__func__, PV_ERROR_BAD_PARAMS);
    // Enumeration needs a group chosen earlier; unlike removal, it does not select one itself.
    if (g_set_active_group_flag == 0) return pv_ta_exit(__func__, PV_ERROR_NO_GROUP_ID);
    pv_ta_finger_list list{};
    const uint32_t err = pv_ta_list_fingers(&list);
    if (err != PV_SUCCESS) return pv_ta_exit(__func__, err);
    // The count written is the clipped one, so it matches the entries that follow. Groups and
    // fingers are parallel arrays of 4-byte fields: entry 2 lies 8 bytes into each.
    const uint32_t shown_count = list.count < PV_TA_LIST_MAX ? list.count : PV_TA_LIST_MAX;
    pv_ta_wr32(payload, PV_TA_FIELD_ENUM_COUNT, shown_count);
    for (uint32_t i = 0; i < shown_count; ++i) {
        pv_ta_wr32(payload, PV_TA_FIELD_ENUM_GROUPS + 4 * i, list.group_ids[i]);
        pv_ta_wr32(payload, PV_TA_FIELD_ENUM_FINGERS + 4 * i, list.finger_ids[i]);
    }
    pv_ta_free_finger_list(&list);
    return PV_SUCCESS;
}

// Writes one finger from the adapter to its slot. Until the main object is stored, a failure
// leaves the table, the finger's status and the authenticator id unchanged, so the save can be
// tried again. Failures after the payload check leave through the label at the end, which frees
// the record.
uint32_t pv_ta_save(uint8_t* payload) {
    if (payload == nullptr) return pv_ta_exit(__func__, PV_ERROR_BAD_PARAMS);
    const uint32_t group_id = pv_ta_rd32(payload, PV_TA_FIELD_GROUP_ID);
    const uint32_t finger_id = pv_ta_rd32(payload, PV_TA_FIELD_FINGER_ID);
    // Declared up front because C++ does not let a goto jump forward past an initialised variable
    // into its scope.
    uint32_t status = 0;
    uint32_t slot = 0;
    uint32_t size = 0;
    uint64_t new_authenticator_id = 0;
    uint8_t* record = nullptr;
    object_name main{};
    uint32_t err = pv_algo_get_finger_status(group_id, finger_id, &status);
    if (err != PV_SUCCESS) {
        pv_log_line("%s[%s] group_id, finger not exist. group_id=%u, finger_id=%u", PV_TA_LOG_PREFIX, __func__,
                    group_id, finger_id);
        goto out;
    }
    // A new finger gets a new authenticator id, drawn first but taken only
    // once the finger is stored: a failed save keeps the old one.
    if (status == PV_FINGER_STATUS_ENROLLED) {
        err = pv_ta_generate_64bit_rand(&new_authenticator_id);
        if (err != PV_SUCCESS) goto out;
    }
    // The status decides the choice: a new finger may take a free slot, while a stored one must
    // find its own and is overwritten in place.
    err = pv_ta_find_slot_for_finger(status, finger_id, &slot);
    if (err != PV_SUCCESS) {
        pv_log_line("%s[%s] can not find the slot to save finger(%u)", PV_TA_LOG_PREFIX, __func__, finger_id);
        goto out;
    }
    err = pv_algo_get_fingerTempInfo_size(finger_id, &size);
    if (err != PV_SUCCESS || size == 0) {
        pv_log_line("%s[%s] get finger(%u) size failed", PV_TA_LOG_PREFIX, __func__, finger_id);
        // A size of 0 reported as success becomes an error here, or the exit path would return
        // success with nothing saved.
        if (err == PV_SUCCESS) err = PV_ERROR_GENERIC;
        goto out;
    }
    record = static_cast<uint8_t*>(pv_malloc(size));
    if (record == nullptr) {
        err = PV_ERROR_OUT_OF_MEMORY;
        pv_log_line("%s[%s] buf out of memory. err=%s, errno=%d", PV_TA_LOG_PREFIX, __func__, pv_strerror(err),
                    static_cast<int>(err));
        goto out;
    }
    err = pv_algo_get_finger_pdu(group_id, finger_id, record, size);
    if (err != PV_SUCCESS) goto out;
    main = finger_object(group_id, slot, false);
    err = pv_so_save_persistent_object(main.text, record, size);
    if (err != PV_SUCCESS) {
        pv_log_line("%s[%s] fail to save finger(%u)'s so(%s)", PV_TA_LOG_PREFIX, __func__, finger_id, main.text);
        goto out;
    }
    // Status and table change only after the main object is written, so they do not describe a
    // finger that storage lacks.
    pv_algo_set_finger_status(group_id, finger_id, PV_FINGER_STATUS_STORED);
    g_finger_index_hash_table[slot] = finger_id;
    // The local status still holds the value from before the update, which is how a new finger is
    // told from a saved one. Saving a stored finger again leaves its backup alone; the next load
    // of the group refreshes it from the main object.
    if (status == PV_FINGER_STATUS_ENROLLED) {
        const object_name backup = finger_object(group_id, slot, true);
        if (pv_so_save_persistent_object(backup.text, record, size) != PV_SUCCESS) {
            pv_log_line("%s[%s] fail to save finger(%u)'s so(%s)", PV_TA_LOG_PREFIX, __func__, finger_id,
                        backup.text);
        }
        // Must precede save_auth_token, which writes the global and not the local value.
        g_authenticator_id = new_authenticator_id;
        save_auth_token();
    }
out:
    pv_free(record);
    // Runs after failures as well, and its result is ignored, so it cannot change the outcome of
    // the save.
    pv_ta_sync_finger_list();
    if (err != PV_SUCCESS) return pv_ta_exit(__func__, err);
    return PV_SUCCESS;
}

// A finger id of 0 removes the fingers the adapter lists. One failure does not stop the rest, and
// the last error is returned: if 4 fails out of 3, 4 and 5, the payload names 3 and 5 and the
// result is the error for 4.
uint32_t pv_ta_remove(uint8_t* payload) {
    if (payload == nullptr) return pv_ta_exit(__func__, PV_ERROR_BAD_PARAMS);
    const uint32_t group_id = pv_ta_rd32(payload, PV_TA_FIELD_GROUP_ID);
    const uint32_t finger_id = pv_ta_rd32(payload, PV_TA_FIELD_FINGER_ID);
    if (g_set_active_group_flag == 0) pv_ta_switch_fingerprint_user(group_id);
    pv_ta_finger_list list{};
    uint32_t one = finger_id;
    uint32_t count = 1;
    // A single id is treated as a list of one, so both cases share the loop below.
    const uint32_t* fingers = &one;
    if (finger_id == 0) {
        const uint32_t err = pv_ta_list_fingers(&list);
        if (err != PV_SUCCESS) return pv_ta_exit(__func__, err);
        fingers = list.finger_ids;
        count = list.count;
    }
    uint32_t result = PV_SUCCESS;
    uint32_t recorded = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t id = fingers[i];
        uint32_t slot = 0;
        // Asking with the stored status keeps a free slot from matching a nonzero id. A finger
        // without a slot skips the deletion and is only dropped from the adapter.
        if (pv_ta_find_slot_for_finger(PV_FINGER_STATUS_STORED, id, &slot) == PV_SUCCESS) {
            // The backup goes first: a main object left behind by a failure
            // is reported, a backup left behind would bring the finger back
            // unnoticed.
            const object_name backup = finger_object(group_id, slot, true);
            const object_name main = finger_object(group_id, slot, false);
            uint32_t err = delete_object(backup.text, id);
            if (err == PV_SUCCESS) err = delete_object(main.text, id);
            if (err != PV_SUCCESS) {
                result = err;
                // The table entry and the adapter's finger both stay, so the same removal can be
                // requested again.
                continue;
            }
            g_finger_index_hash_table[slot] = 0;
        }
        // The adapter drops the finger whether or not it was ever stored.
        const uint32_t err = pv_algo_remove(group_id, id);
        if (err != PV_SUCCESS) {
            result = err;
            continue;
        }
        // Indexed by successes and not by i, so failed fingers leave no gaps. Beyond
        // PV_TA_LIST_MAX, fingers are still removed but no longer listed.
        if (recorded < PV_TA_LIST_MAX) {
            pv_ta_wr32(payload, PV_TA_FIELD_REMOVED_FINGERS + 4 * recorded, id);
            pv_ta_wr32(payload, PV_TA_FIELD_REMOVED_GROUPS + 4 * recorded, group_id);
        }
        ++recorded;
    }
    pv_ta_free_finger_list(&list);
    if (result != PV_SUCCESS) return pv_ta_exit(__func__, result);
    return PV_SUCCESS;
}

// The hook ignores the list and reports success.
uint32_t pv_sync_finger_list(const uint32_t*, uint32_t) { return PV_SUCCESS; }

uint32_t pv_ta_sync_finger_list() {
    pv_ta_finger_list list{};
    uint32_t err = pv_ta_list_fingers(&list);
    if (err == PV_SUCCESS) {
        // The hook gets at most PV_TA_LIST_MAX ids, and only for the duration of the call, as the
        // arrays are freed right after.
        err = pv_sync_finger_list(list.finger_ids, list.count < PV_TA_LIST_MAX ? list.count : PV_TA_LIST_MAX);
    }
    pv_ta_free_finger_list(&list);
    if (err != PV_SUCCESS) return pv_ta_exit(__func__, err);
    return PV_SUCCESS;
}
