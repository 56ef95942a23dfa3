#pragma once
// Stands in for the host's card index (tessaro.query.services.planner.scoped_metadata_index).
//
// One decision card per dataset row of the account, built in memory for one call: the
// dataset's identity (alias, name, category, description, remarks) and its field terms, the
// words by which its fields are known: technical names, Chinese labels and earlier labels.

#include "tessaro/common/json.h"

namespace tessaro::host {

class MetadataAdapter;

// The raw cards of the account, in the order of the dataset rows. Each card carries
// `dataset_alias`, `dataset_name`, `dataset_category` ("query_component" or "normal"),
// `description` and `remarks` when the row has them as text, and the term lists
// `dimension_terms`, `metric_terms` and `select_column_terms`. Rows are copied as the
// metadata gives them; checking them is the planner's job. Dataset rows that are not a list
// raise TypeError("datasets_rows_must_be_list"); the adapter's own errors pass through. The
// cards are a new list owned by the caller, copied out of rows that the adapter keeps valid
// while it lives. Safe from several threads at once when the adapter may be read from them.
Json build_cards(const MetadataAdapter& adapter);

}  // namespace tessaro::host
