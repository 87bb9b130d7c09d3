// Cache reads as tests make them: by spins alone, without the shape a spec would give.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "builders/cache/cache.hpp"

namespace zelqua {

/// The row for the spins as stored, whatever its shape; not kept in memory.
inline Result<std::optional<NDArray>> query_canonical_basis(const std::vector<Spin> &spins) {
    ZQ_ASSIGN_OR_RETURN(std::optional<StoredBasis> row,
                        query_canonical_basis(BasisRequest{spins, std::nullopt}));
    if (!row) return std::optional<NDArray>();
    return std::optional<NDArray>(std::move(row->basis));
}

/// Asks for the row to be taken at whatever shape it has, and kept like a basis read for a spec
/// of that shape.
struct AcceptAnyShape {};
inline constexpr AcceptAnyShape accept_any{};

inline Result<std::optional<NDArray>> query_canonical_basis(const std::vector<Spin> &spins,
                                                            AcceptAnyShape) {
    ZQ_ASSIGN_OR_RETURN(std::optional<NDArray> row, query_canonical_basis(spins));
    if (!row) return row;
    ZQ_ASSIGN_OR_RETURN(std::optional<StoredBasis> kept,
                        query_canonical_basis(BasisRequest{spins, row->shape()}));
    if (!kept) return std::optional<NDArray>();
    return std::optional<NDArray>(std::move(kept->basis));
}

} // namespace zelqua
