// Travel-time table cache ("-T"): the run's cache record, the stage routines (tc_key,
// tc_lookup, tc_mem_need, tc_store, tc_log), the digests that name a table and the writer
// and checked reader of one table file, and the check of its values. Included by hlv_4.h
// (the record is part of Data); depends on the solver's interface and the utilities only.
// Tests: tests/cache_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../FSM-MOD/FSMmod_plan.h"
#include "../MERO-3D/mero3D_2.h"

struct Data;
struct Par;
struct Pdf;

// Version word of the table format; a reader refuses every other value.
constexpr uint32_t TC_VERSION = 1;
// Bytes of the header before the values (keeps the values 8-byte aligned).
constexpr int TC_HEAD = 128;
// Bytes of a digest (XXH3, 128 bits).
constexpr int TC_DIGEST = 16;
// Suffix of a table file, and the size of a file name: 32 hex digits, the suffix.
#define TC_SUFFIX ".htt"
constexpr int TC_NAMELEN = 2 * TC_DIGEST + 8;

// Outcome of tc_read.
enum { TC_HIT = 0, TC_MISS = 1, TC_BAD = 2 };

// One table file's description.
struct TcTable {
    int Nx, Ny, Nz;                  // grid nodes along x, y, z
    uint64_t Ng;                     // nodes, Nx*Ny*Nz
    int it;                          // iterations the solve used
    double err;                      // its last change measure (-1: no iteration)
    unsigned char digest[TC_DIGEST]; // digest of everything that determines the table
    int shared;                      // tc_read: 1 when others than the owner may write the file
};

// Digest of the node velocities (Ng doubles).
void tc_model_digest(const double *v, uint64_t Ng, unsigned char *out);
// Digest of one table: the solver's settings record (grid, settings, source)
// and the model digest.
void tc_digest(const FsmSettings *set, const unsigned char *model, unsigned char *out);
// File name of a digest (TC_NAMELEN bytes with the terminator).
void tc_name(const unsigned char *digest, char *name);
// Writes table t (tb->Ng travel times) into folder dir under its digest's name,
// through a temporary file renamed into place, readable as the umask allows.
// 0, or 1 with the reason in why. Not for two threads at once (it reads the
// process's umask by setting it).
int tc_write(const char *dir, const TcTable *tb, const double *t, char *why, size_t wsz);
// Reads the table of tb->digest from dir into t, checking that the name is a
// regular file (never following a symbolic link, never waiting on a FIFO or
// a device), magic, version, byte order, dimensions, digest, the unused
// header bytes, size and checksum; on a hit fills tb->it, tb->err and
// tb->shared. TC_HIT, TC_MISS (no such file) or TC_BAD with file, byte
// offset and reason in why (t may then hold part of the file).
int tc_read(const char *dir, TcTable *tb, double *t, char *why, size_t wsz);
// What the solver guarantees of a table it solved, checked on a table read
// from the cache before it is used: the header's iteration count and last
// change within what the settings of fsm allow, every time finite and in
// [0, fsm->tm], and the exact times near the source at src = (x, y, z)
// (velocities v): the source node's 0 and its face neighbours' local updates
// for the node-source sweeps, the fixed start times of the source's cell for
// the factored ones.
// 0, or 1 with file, node and reason in why.
int tc_check(const Fsm *fsm, const double *v, const double *src, const TcTable *tb, const double *t,
             const char *path, char *why, size_t wsz);

// ---- the travel-time table cache ("-T"); off, and all zero, without the key
struct TTC {
    int on;                  // 1: tables are looked up in and stored into dir
    char dir[X_NAMELEN];     // cache folder, as given with "-T"
    unsigned char *hit;      // per station: 1 table read from the cache, 0 solved; Ns
    const double **from;     // per station: a many-event run's stored travel times its table is made
                             // from by the conversion to origin times (null: its own); Ns, or null
    int nread;               // tables read from the cache in this run
    int nsolved;             // tables solved in this run
    unsigned char model[16]; // digest of the node velocities
};

// ---- travel-time table cache (hlv_cache)
// The Input stage's reading of "-T": the folder name into par->tc_dir (empty
// without the key). 0, or 1 after a message when the key has no name.
int tc_key(const char *ps, Par *par);
// Reads every station's table that the cache folder of par->tc_dir holds,
// after the tables are allocated; marks the hits. 0, or 1 when the folder is
// unusable (created here when it does not exist yet).
int tc_lookup(char *ps, Par *par, Data *dat);
// Bytes the cache adds to the run's peak once its folder is named: the hit
// marks and the look-up records of the stations; 0 without "-T".
double tc_mem_need(const Data *dat);
// Stores every table the run solved (pure travel times, before conversion);
// a table that cannot be stored is warned about and the run goes on.
void tc_store(Data *dat);
// The log's cache block (folder, tables read and solved); nothing when off.
void tc_log(FILE *fo, const Data *dat);
