// Counts and their nouns: the singular for exactly one, the plural for every other count
// ("1 file", "0 files", "3 files").

/** The noun for a count of `n`. */
export const noun = (n: number, one: string, many = `${one}s`) => (n === 1 ? one : many);

/** The count followed by its noun. */
export const countOf = (n: number, one: string, many = `${one}s`) => `${n} ${noun(n, one, many)}`;
