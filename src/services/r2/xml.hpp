#pragma once
// Reading the XML answers of S3 with pugixml (entities decoded). Internal to the client.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "services/r2/types.hpp"

namespace services::r2::xml {

struct ServiceError {
  std::string code;
  std::string message;
  std::string request_id;
};

// The <Error> document of an answer, when the body is one; none otherwise.
std::optional<ServiceError> parse_error(std::string_view body);

// Texts are our own descriptions of why the document could not be read.
std::expected<ListObjectsPage, std::string> parse_list(std::string_view body);
std::expected<CreateMultipartResult, std::string> parse_initiate(std::string_view body);
std::expected<CompleteMultipartResult, std::string> parse_complete(std::string_view body);
// The <Upload> entries of a ListMultipartUploadsResult (entries without an UploadId left out).
std::expected<std::vector<OpenMultipartUpload>, std::string> parse_uploads(std::string_view body);

// <CompleteMultipartUpload> with one <Part> per entry, in the order given.
struct PartsPage {
  std::vector<StoredPart> parts;
  bool is_truncated = false;
  std::string next_marker;  // NextPartNumberMarker
};
std::expected<PartsPage, std::string> parse_parts(std::string_view body);

std::string complete_body(const std::vector<CompletedPart>& parts);

}  // namespace services::r2::xml
