// The agent's tool layer: the result record every tool answers with and its bound
// (tool_result.h), the tool catalog with its function schemas and shared limits
// (catalog.h), and the rendering of search hits with their citation keys
// (search_hits.h). Dispatch and the runners of the search-shaped tools build on
// these; the agent loop that calls them comes later, so no command reaches this
// module yet.
#pragma once

#include "kavri/agent/chat_tools/catalog.h"
#include "kavri/agent/chat_tools/search_hits.h"
#include "kavri/agent/chat_tools/tool_result.h"
