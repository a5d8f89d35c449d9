/*
 * Turns S3's XML answers into the client's types and writes the body that completes a multipart
 * upload. Each parser loads the text into a document of its own, checks the root element and
 * copies out the fields, so results outlive both body and document. Text that is not XML, or has
 * another root, gives an error text, or nothing in the case of parse_error. A missing field
 * becomes nullopt, an empty string or an error, depending on whether the caller can do without it.
 */
#include "services/r2/xml.hpp"

#include <charconv>

#include <pugixml.hpp>

namespace services::r2::xml {
namespace {

bool load(pugi::xml_document& doc, std::string_view body) {
  // load_buffer parses a copy, so the caller's body stays unchanged. The encoding is fixed to
  // UTF-8 and not detected.
  return static_cast<bool>(
      doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8));
}

std::optional<std::string> text_of(const pugi::xml_node& n, const char* name) {
  // An absent element gives nullopt and an empty one gives "", a difference several parsers rely
  // on. Names are compared as written, so a default xmlns on the root does not matter.
  pugi::xml_node c = n.child(name);
  if (!c) return std::nullopt;
  return std::string(c.text().get());
}

std::string escape(std::string_view s) {
  std::string r;
  for (char c : s) {
    // One pass over the input, so the "&" of an entity just written is not escaped again.
    switch (c) {
      case '&': r += "&amp;"; break;
      case '<': r += "&lt;"; break;
      case '>': r += "&gt;"; break;
      case '"': r += "&quot;"; break;
      case '\'': r += "&apos;"; break;
      default: r.push_back(c);
    }
  }
  return r;
}

}  // namespace

std::optional<ServiceError> parse_error(std::string_view body) {
  pugi::xml_document doc;
  if (body.empty() || !load(doc, body)) return std::nullopt;
  pugi::xml_node e = doc.child("Error");
  if (!e) return std::nullopt;
  // An <Error> without children still counts as a service error, with empty fields.
  return ServiceError{text_of(e, "Code").value_or(""), text_of(e, "Message").value_or(""),
                      text_of(e, "RequestId").value_or("")};
}

std::expected<ListObjectsPage, std::string> parse_list(std::string_view body) {
  pugi::xml_document doc;
  if (!load(doc, body)) return std::unexpected("the listing is not XML");
  pugi::xml_node root = doc.child("ListBucketResult");
  if (!root) return std::unexpected("the answer is not a ListBucketResult");
  ListObjectsPage page;
  // No <Contents> at all is a valid, empty page.
  for (pugi::xml_node c : root.children("Contents")) {
    ObjectSummary o;
    o.key = text_of(c, "Key").value_or("");
    o.etag = text_of(c, "ETag");
    o.last_modified = text_of(c, "LastModified");
    if (auto s = text_of(c, "Size")) {
      std::int64_t n = 0;
      auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), n);
      // The whole text has to be a number that fits: "12x" stops at the x and fails, as does an
      // empty <Size/>, and one such entry fails the page. An absent Size just leaves the field
      // unset.
      if (ec != std::errc() || p != s->data() + s->size())
        return std::unexpected("an object size in the listing is not a number");
      o.size = n;
    }
    page.objects.push_back(std::move(o));
  }
  page.is_truncated = text_of(root, "IsTruncated").value_or("false") == "true";
  page.next_continuation_token = text_of(root, "NextContinuationToken");
  // sync_remote_metadata goes on as long as a token is present, so an empty element kept here
  // would make it ask for another page.
  if (page.next_continuation_token && page.next_continuation_token->empty())
    page.next_continuation_token.reset();
  return page;
}

std::expected<CreateMultipartResult, std::string> parse_initiate(std::string_view body) {
  pugi::xml_document doc;
  if (!load(doc, body)) return std::unexpected("the answer is not XML");
  pugi::xml_node root = doc.child("InitiateMultipartUploadResult");
  if (!root) return std::unexpected("the answer is not an InitiateMultipartUploadResult");
  CreateMultipartResult r;
  r.upload_id = text_of(root, "UploadId");
  // An empty id is reported like a missing one, so callers have a single case to test.
  if (r.upload_id && r.upload_id->empty()) r.upload_id.reset();
  return r;
}

std::expected<CompleteMultipartResult, std::string> parse_complete(std::string_view body) {
  pugi::xml_document doc;
  if (!load(doc, body)) return std::unexpected("the answer is not XML");
  // moto names the root CompleteMultipartUploadResponse; S3 and R2 ...Result.
  pugi::xml_node root = doc.child("CompleteMultipartUploadResult");
  // Tried only when the first name is absent; the error text below names the S3 form in both
  // cases.
  if (!root) root = doc.child("CompleteMultipartUploadResponse");
  if (!root) return std::unexpected("the answer is not a CompleteMultipartUploadResult");
  return CompleteMultipartResult{text_of(root, "ETag")};
}

std::expected<std::vector<OpenMultipartUpload>, std::string> parse_uploads(std::string_view body) {
  pugi::xml_document doc;
  if (!load(doc, body)) return std::unexpected("the answer is not XML");
  pugi::xml_node root = doc.child("ListMultipartUploadsResult");
  if (!root) return std::unexpected("the answer is not a ListMultipartUploadsResult");
  std::vector<OpenMultipartUpload> out;
  for (pugi::xml_node u : root.children("Upload")) {
    auto id = text_of(u, "UploadId");
    // Without its id an upload cannot be addressed, so the entry is left out; one without a Key
    // stays, with an empty key.
    if (id && !id->empty()) out.push_back({text_of(u, "Key").value_or(""), std::move(*id)});
  }
  return out;
}

std::expected<PartsPage, std::string> parse_parts(std::string_view body) {
  pugi::xml_document doc;
  if (!load(doc, body)) return std::unexpected("the answer is not XML");
  // moto names the root ListPartsResponse; S3 and R2 ...Result.
  pugi::xml_node root = doc.child("ListPartsResult");
  if (!root) root = doc.child("ListPartsResponse");
  if (!root) return std::unexpected("the answer is not a ListPartsResult");
  // The type of `v` sets the range: "3000000000" fails as a part number, an int, but is fine as a
  // 64-bit size. Absent text fails too.
  auto number = [](const std::optional<std::string>& s, auto& v) {
    if (!s) return false;
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
    return ec == std::errc() && p == s->data() + s->size();
  };
  PartsPage page;
  for (pugi::xml_node c : root.children("Part")) {
    StoredPart part;
    // A missing ETag is tolerated as empty, unlike a missing number or size, which fails the whole
    // page.
    part.etag = text_of(c, "ETag").value_or("");
    if (!number(text_of(c, "PartNumber"), part.part_number) || !number(text_of(c, "Size"), part.size))
      return std::unexpected("a part in the listing has no number or size");
    page.parts.push_back(std::move(part));
  }
  page.is_truncated = text_of(root, "IsTruncated").value_or("false") == "true";
  page.next_marker = text_of(root, "NextPartNumberMarker").value_or("");
  return page;
}

std::string complete_body(const std::vector<CompletedPart>& parts) {
  std::string r = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const auto& p : parts) {
    // The ETag's own quotes are escaped: "ab" in quotes is sent as &quot;ab&quot;. S3 expects
    // ascending part numbers and nothing here sorts them, so the caller must pass them in order.
    r += "<Part><ETag>" + escape(p.etag) + "</ETag><PartNumber>" + std::to_string(p.part_number) +
         "</PartNumber></Part>";
  }
  r += "</CompleteMultipartUpload>";
  return r;
}

}  // namespace services::r2::xml
