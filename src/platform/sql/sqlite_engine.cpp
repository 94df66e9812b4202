#include "platform/sql/sqlite_engine.h"

#include "platform/log.h"

#include <pthread.h>
#include <sqlite3.h>

#include <mutex>
#include <new>

// The engine's own mutexes, as ones that spin a little before they sleep:
// every statement of every connection takes the database's shared-memory
// lock for a moment at its start and at its end, and with the handler
// threads reading at once, mutexes that sleep at once spent more time in the
// kernel than the statements themselves.
struct sqlite3_mutex {
    pthread_mutex_t m;
};

namespace quillmar::sql::sqlite {
namespace {

constexpr int kStaticMutexes = SQLITE_MUTEX_STATIC_VFS3 - SQLITE_MUTEX_STATIC_MAIN + 1;
sqlite3_mutex staticMutexes[kStaticMutexes] = {
    {PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP}, {PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP},
    {PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP}, {PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP},
    {PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP}, {PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP},
    {PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP}, {PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP},
    {PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP}, {PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP},
    {PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP}, {PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP},
};
static_assert(kStaticMutexes == 12, "one initialiser per static mutex of the engine");

int mutexInit() { return SQLITE_OK; }
int mutexEnd() { return SQLITE_OK; }

sqlite3_mutex* mutexAlloc(int type) {
    if (type == SQLITE_MUTEX_FAST || type == SQLITE_MUTEX_RECURSIVE) {
        auto* mu = new (std::nothrow) sqlite3_mutex;
        if (!mu) return nullptr;
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr,
                                  type == SQLITE_MUTEX_RECURSIVE ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mu->m, &attr);
        pthread_mutexattr_destroy(&attr);
        return mu;
    }
    int i = type - SQLITE_MUTEX_STATIC_MAIN;
    return i >= 0 && i < kStaticMutexes ? &staticMutexes[i] : nullptr;
}
void mutexFree(sqlite3_mutex* mu) {
    pthread_mutex_destroy(&mu->m);
    delete mu;
}
void mutexEnter(sqlite3_mutex* mu) { pthread_mutex_lock(&mu->m); }
int mutexTry(sqlite3_mutex* mu) { return pthread_mutex_trylock(&mu->m) == 0 ? SQLITE_OK : SQLITE_BUSY; }
void mutexLeave(sqlite3_mutex* mu) { pthread_mutex_unlock(&mu->m); }
// Only the engine's debug builds ask, in assertions; stubs that say yes are
// what its documentation asks of an implementation that cannot tell.
int mutexHeld(sqlite3_mutex*) { return 1; }

const sqlite3_mutex_methods kMutexMethods = {mutexInit, mutexEnd,   mutexAlloc, mutexFree, mutexEnter,
                                             mutexTry,  mutexLeave, mutexHeld,  mutexHeld};

}  // namespace

void configureEngine() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Refused when the engine was started elsewhere first; it then keeps
        // its own, which costs time only.
        if (int rc = sqlite3_config(SQLITE_CONFIG_MUTEX, &kMutexMethods); rc != SQLITE_OK)
            log::line("[db] sqlite keeps its own mutexes: {}", sqlite3_errstr(rc));
        // The memory statistics put one process-wide mutex around every
        // allocation of every connection; nothing here reads them.
        if (int rc = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); rc != SQLITE_OK)
            log::line("[db] sqlite memory statistics stay on: {}", sqlite3_errstr(rc));
    });
}

}  // namespace quillmar::sql::sqlite
