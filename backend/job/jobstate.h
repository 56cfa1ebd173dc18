// The state of a handle's scan job, kept in one atomic word.
//
// The frontend's thread, the job thread and a frontend's signal handler all
// move it, each only along its own arrows; every move is one compare-and-swap
// (or a plain store where only one thread can be looking), so that a cancel
// from a signal handler never races a move of the job thread.
//
//   from                         to          moved by
//   ---------------------------  ----------  -------------------------------------
//   Cancelled                    Idle        sane_start: the frontend saw its cancelled
//                                            call return, so a new job may begin
//   Idle                         Running     sane_start, just before StartScanning
//                                            (a cancel that came first wins)
//   Running                      AllEnd      job thread, when the scan core reports
//                                            ALLEND
//   Running                      Stopped     job thread, on an error result, the
//                                            time limit, a page it cannot queue or
//                                            a page record it refuses
//   Running                      Faulted     job thread, when the scan core gives a
//                                            page number the job still holds
//   any                          Cancelling  sane_cancel (async-signal-safe: this
//                                            store is all it does)
//   Cancelling                   Cancelled   the next sane_start, sane_close or
//                                            sane_exit: joins the thread (which has
//                                            handed the pages back by then), frees
//                                            the queue, writes the cancel's log
//   AllEnd, Stopped, Faulted     Idle        sane_start that finds no further page
//                                            (NO_DOCS, or IO_ERROR after Stopped and
//                                            Faulted), after ending the job
//   Running                      Idle        sane_start whose job could not start
//                                            (StartScanning failed, no thread)
//   Running, AllEnd, Stopped,    Cancelled   sane_close and sane_exit end a job the
//   Faulted                                  handle still holds as a cancel does
//
// While the state is Cancelling or Cancelled, sane_start and sane_read
// return SANE_STATUS_CANCELLED; Cancelled lasts until the next sane_start.
// While it is Faulted, sane_read returns SANE_STATUS_IO_ERROR: a page of a
// scan core that reuses the number of a page it still lent out may be gone.
// Whether a job holds resources (a page queue, a job thread to join) is told
// by those resources themselves, not by the state.
#pragma once

#include <atomic>
#include <cstdint>

enum class JobState : std::int32_t {
  Idle,        // no job; the next sane_start begins one
  Running,     // the job thread polls the scan core and queues pages
  AllEnd,      // the scan core reported ALLEND; the thread takes no more pages
  Stopped,     // the thread stopped without ALLEND (error result, time limit)
  Cancelling,  // sane_cancel came; the job is ended at the next ordinary call
  Cancelled,   // the cancelled job is gone; reads report CANCELLED
  Faulted,     // the scan core broke its page numbering; no page is read again
};

using AtomicJobState = std::atomic<JobState>;
// A signal handler may only touch lock-free atomics.
static_assert(AtomicJobState::is_always_lock_free);

// True once sane_cancel came for the current job (or for an idle handle).
inline bool job_cancelled(JobState st) { return st == JobState::Cancelling || st == JobState::Cancelled; }

// The job thread's move at its end: Running becomes `to`; a cancel that came
// first stays in place.
inline void job_thread_ends(AtomicJobState &state, JobState to) {
  JobState expected = JobState::Running;
  state.compare_exchange_strong(expected, to);
}

// sane_cancel's whole work on the state; safe in a signal handler.
inline void job_request_cancel(AtomicJobState &state) { state.store(JobState::Cancelling); }
