/*
 * Walks a column chunk's bytes from one page header to the next, checking each page's extent
 * against the bytes left before slicing and decoding it. The walk ends on the values decoded so
 * far, not on the bytes, and one page it can't take discards the whole list. The finished pages
 * then move into a reader that only hands them out.
 */
#include "storage/sst/decoded_chunk_pages.h"

#include <optional>
#include <vector>

#include <arrow/buffer.h>
#include <parquet/column_page.h>
#include <parquet/column_reader.h>
#include <parquet/metadata.h>

#include "storage/sst/single_page_decode.h"

namespace velkor::storage {
namespace {

// Serves pages decoded beforehand, each handed over once.
class DecodedPages : public parquet::PageReader {
 public:
  explicit DecodedPages(std::vector<std::shared_ptr<parquet::Page>> pages) : pages_(std::move(pages)) {}
  std::shared_ptr<parquet::Page> NextPage() override {
    // The move empties the slot, so the reader keeps no served page alive.
    return next_ < pages_.size() ? std::move(pages_[next_++]) : nullptr;
  }
  // Headers were parsed when the list was built, so there is nothing left to limit.
  void set_max_page_header_size(uint32_t) override {}

 private:
  std::vector<std::shared_ptr<parquet::Page>> pages_;
  size_t next_ = 0;
};

}  // namespace

std::optional<std::vector<std::shared_ptr<parquet::Page>>> decoded_chunk_page_list(
    const std::shared_ptr<arrow::Buffer>& bytes, const parquet::ColumnChunkMetaData& chunk, bool verify_checksum) {
  if (!bytes) return std::nullopt;
  const int64_t total_values = chunk.num_values();
  const size_t size = static_cast<size_t>(bytes->size());
  std::vector<std::shared_ptr<parquet::Page>> pages;
  int64_t values = 0;
  size_t at = 0;
  while (values < total_values) {
    if (at >= size) return std::nullopt;
    std::optional<PageHeaderSplit> split = read_page_header_split({bytes->data() + at, size - at});
    if (!split || split->compressed_size < 0) return std::nullopt;
    const size_t length = split->header_length + static_cast<size_t>(split->compressed_size);
    // at < size holds here, so the subtraction can't wrap, and at moves on only by a length that
    // fits.
    if (length > size - at) return std::nullopt;
    const bool dictionary = split->type == static_cast<int32_t>(parquet::PageType::DICTIONARY_PAGE);
    if (!dictionary && split->type != static_cast<int32_t>(parquet::PageType::DATA_PAGE_V2)) return std::nullopt;
    // The row count checked against the header's own (a negative one, which
    // Parquet refuses, never matches).
    if (!dictionary && split->rows < 0) return std::nullopt;
    std::shared_ptr<parquet::Page> page =
        decode_single_page(arrow::SliceBuffer(bytes, static_cast<int64_t>(at), static_cast<int64_t>(length)),
                           chunk.compression(), verify_checksum, dictionary, split->rows);
    if (!page) return std::nullopt;
    // A dictionary page's entries aren't rows: counting them would end the walk before the last
    // data pages.
    if (!dictionary) values += static_cast<const parquet::DataPageV2&>(*page).num_values();
    pages.push_back(std::move(page));
    at += length;
  }
  return pages;
}

std::unique_ptr<parquet::PageReader> decoded_page_reader(std::vector<std::shared_ptr<parquet::Page>> pages) {
  return std::make_unique<DecodedPages>(std::move(pages));
}

}  // namespace velkor::storage
