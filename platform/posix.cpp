// posix.cpp - the platform layer on POSIX systems (placeholder)
#include "platform/platform.h"

plat_sem *plat_sem_create(int) { return nullptr; }
bool plat_sem_take(plat_sem *, bool) { return false; }
void plat_sem_release(plat_sem *) {}
void plat_sem_close(plat_sem *) {}
plat_timer *plat_timer_create(void) { return nullptr; }
bool plat_timer_arm(plat_timer *, int64_t, int32_t) { return false; }
bool plat_timer_wait(plat_timer *) { return false; }
void plat_timer_close(plat_timer *) {}
plat_thread *plat_thread_create(plat_thread_fn, void *) { return nullptr; }
void plat_thread_join(plat_thread *) {}
void plat_thread_close(plat_thread *) {}
plat_lock *plat_lock_create(void) { return nullptr; }
void plat_lock_enter(plat_lock *) {}
void plat_lock_leave(plat_lock *) {}
void plat_lock_delete(plat_lock *) {}
void plat_time_of_day(int32_t *s, uint16_t *ms) { *s = 0; *ms = 0; }
int plat_last_error(void) { return 0; }
void plat_request_1ms_timer_resolution(void) {}
plat_file *plat_fopen(const char *, const char *) { return nullptr; }
size_t plat_fread(void *, size_t, plat_file *) { return 0; }
size_t plat_fwrite(const void *, size_t, plat_file *) { return 0; }
int plat_fseek(plat_file *, long, int) { return -1; }
void plat_rewind(plat_file *) {}
int plat_feof(plat_file *) { return 1; }
int plat_ferror(plat_file *) { return 1; }
int plat_fflush(plat_file *) { return -1; }
int plat_fclose(plat_file *) { return -1; }
int plat_rename(const char *, const char *) { return -1; }
