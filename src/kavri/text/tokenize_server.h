// The wire format of the tokenize service: newline-delimited JSON over a Unix
// domain stream socket, spoken between the long-lived tokenize server (which keeps
// the LTP models loaded) and the remote segmentation provider of every other
// process (tokenize_client).
//
// Every message is one JSON value on one line: non-ASCII written as raw UTF-8,
// members separated by ", " and keys by ": ", ended by one line feed. A request is
// an object {"id", "op", ...params}; a reply is {"id", "ok": true, "backend"} for
// ping, {"id", "results"} for a batch and {"id", "error"} for any failure. The id
// is only echoed: absent in the request, it comes back as null.
//
// This module holds what both sides must agree on byte for byte: the encoder, the
// reply shapes, the error texts and the reading of a request's parameters. The
// server's connection loop builds on reply_for_line; the client on encode_message.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kavri/rt/json_text.h"

namespace kavri::tokenize_server {

// The longest request line the server reads, in bytes before its line feed; a
// line of exactly this length is still served, one byte more ends the connection.
inline constexpr std::size_t MAX_NDJSON_LINE_BYTES = 16777216;

inline constexpr std::string_view OP_PING = "ping";
inline constexpr std::string_view OP_CUT_BATCH = "cut_batch";
inline constexpr std::string_view OP_TAG_BATCH = "tag_batch";
inline constexpr std::string_view OP_EXTRACT_TAGS_BATCH = "extract_tags_batch";
inline constexpr int DEFAULT_TOP_K = 10;

// One message as it goes on the wire: the JSON line and its "\n".
std::string encode_message(const nlohmann::ordered_json& message);

// The three reply shapes, keys in wire order.
nlohmann::ordered_json ping_reply(const nlohmann::ordered_json& id, std::string_view backend = "ltp");
nlohmann::ordered_json batch_reply(const nlohmann::ordered_json& id, nlohmann::ordered_json results);
nlohmann::ordered_json error_reply(const nlohmann::ordered_json& id, std::string error);

// A reply is an error reply exactly when it holds "error".
bool is_error_reply(const nlohmann::ordered_json& reply);

// The op as error texts show it: a string between single quotes, absent or null
// as None, anything else as the Python form of the value.
std::string quote_op(const nlohmann::ordered_json* op);
// "unknown op: 'Ping'" / "unknown op: None".
std::string unknown_op_error(const nlohmann::ordered_json* op);
// "invalid json: " and the reader's description with its position.
std::string invalid_json_error(const rt::json_text::JSONDecodeError& error);
// "<TypeName>: <message>" for any other failure while handling a request.
std::string failure_error(const std::exception& error);

// A request line (its line feed or "\r\n" may still be attached) decoded into
// a JSON value. Raises UnicodeError when the bytes are not UTF-8 and
// JSONDecodeError when they are not one well-formed JSON value (an empty line
// included). The value need not be an object: request_id tells.
nlohmann::ordered_json decode_request(std::string_view line);

// The request's "id" (null when absent). TypeError when the request is not a
// JSON object.
nlohmann::ordered_json request_id(const nlohmann::ordered_json& request);
// The request's "op" member, or nullptr when absent. TypeError for a non-object.
const nlohmann::ordered_json* request_op(const nlohmann::ordered_json& request);
// The batch: absent, null, false, zero or an empty array give no texts; an array
// of strings gives them in order; anything else is a TypeError.
std::vector<std::string> request_texts(const nlohmann::ordered_json& request);
// "top_k" as an integer, DEFAULT_TOP_K when absent: an integer unchanged (held
// within int), a float cut toward zero, a boolean as 0 or 1, a string of a whole
// decimal number as that number. Null, another string, an array or an object:
// ValueError or TypeError. Values beyond int are clamped.
int request_top_k(const nlohmann::ordered_json& request);

// Handles one request line: decodes it, takes its id and runs `dispatch` on the
// request object, mapping every failure to its error reply (malformed JSON to
// "invalid json: ...", anything else to the failure form, logged at ERROR as
// "tokenize-server: dispatch failed"). Never raises for a bad request; the reply
// of `dispatch` is returned as it is.
using Dispatch = std::function<nlohmann::ordered_json(const nlohmann::ordered_json& request)>;
nlohmann::ordered_json reply_for_line(std::string_view line, const Dispatch& dispatch);

}  // namespace kavri::tokenize_server
