// The durable view: the value store as the store file holds it, for the
// threads that evaluate.
//
// The value store (store.h) belongs to the store thread, which applies a
// set at once and makes it durable with its batch. Evaluations run on other
// threads and must never show a value before it is durable, nor one that a
// failed save takes back; so they read this view, where a set's values
// appear only once its batch is durable (the store thread publishes them
// after the sync, before it acknowledges the batch's sets).
//
// Per key this is linearizable: a read returns the value of the last batch
// published before it, so an acknowledged set is seen by every read that
// begins after the acknowledgement. A set of several keys becomes visible
// key by key; nothing reads several keys as one snapshot.
//
// The view holds one 32-bit value per slot of the store (every value the
// record parser stores is a binary32 widened), zero until published: about
// 40 MB reserved, of which only the pages of published slots become
// resident. Reads take no lock and never wait. Publishing is for one
// thread, the store thread; reading for any.
#ifndef VALUE_STORE_DURABLE_VIEW_H_
#define VALUE_STORE_DURABLE_VIEW_H_

#include <span>

#include "store/store.h"

namespace store {

// What every evaluation reads for key from now on: value rounded to
// binary32 (as the store holds it). REQUIRES: the store thread, and value is
// the store's durable value of key.
void publish_durable(store_key key, double value);

// Publishes the store's value of every listed key: after a load, when the
// whole store is what the file holds. REQUIRES: the store thread.
void publish_whole_store();

// The durable value of key, widened to binary64; 0.0 for a slot never
// published or out of range. Any thread.
double durable_value(store_key key);

// Empties the view (tests, within one process).
void reset_durable_view();

}  // namespace store

#endif  // VALUE_STORE_DURABLE_VIEW_H_
