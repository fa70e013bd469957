"""TCK scenarios that run but disagree with the TCK: (feature file stem,
scenario number) -> the rule of this system that makes the behaviour
intended. Most rules belong to the front end, lowering or the evaluator;
the executor's own are the value mapping of paths, the last-hop
relationship of a variable-length pattern and the ordering of values of
different kinds. How each listed scenario fails (which rows, which error at
which phase) is recorded in tck_recorded/reads.txt; see tck_record.py."""

_AGG_PLAIN = (
    'an aggregate is extracted only at the top of a WITH or RETURN item; anywhere else (WHERE, a map, a list comprehension) it stays a plain call, which fails as an unknown function when a row evaluates it, so nothing fails without rows'
)
_COLUMNS = (
    "an unaliased column is named by the expression printer's canonical form (parenthesised operators, normalised spacing and keywords, a label test as its __label_eq call, a pattern as exists(...)), not the text as written"
)
_EXISTS_BODY = (
    'EXISTS { } holds one MATCH (patterns and an optional WHERE), closed at most by a RETURN of constants; WITH and further clauses are not part of its grammar'
)
_FLOAT_INF = (
    'a float literal beyond the double range reads as infinity'
)
_FUNCTIONS = (
    'only the built-in functions exist (no rand(), time(), localtime() or datetime.fromepoch()); date(), datetime() and '
    'localdatetime() read one text, not a map, and refuse a fraction of a second without a zone and years beyond four digits'
)
_HEXOCT = (
    'integer literals are decimal only: no hexadecimal or octal forms'
)
_INDEX_LENIENT = (
    'indexing with mismatched kinds (a map by a number, a number by anything) gives null, never an error'
)
_INDEX_NODE = (
    'indexing is for lists and maps: a node indexed by a string gives null; properties are read with the dot'
)
_KIND_NULL = (
    'a one-argument function given a kind it does not handle (type() of a node, labels() of a number ...) gives null, never an error'
)
_NESTED_PC = (
    'a pattern comprehension is planned only as a whole projection item, not nested in another expression'
)
_NO_APPEND = (
    'list + value is an error; only list + list concatenates (there is no element append)'
)
_NULLS_LAST = (
    'ORDER BY ... DESC sorts nulls last, as ascending does, not first'
)
_NULL_PROPERTY = (
    'a property set to null is stored with a null value, so keys() lists it'
)
_PATH = (
    'a path value reaches Python as the list of its nodes and relationships'
)
_PATHCOMP = (
    'a pattern comprehension has no path variable (`[p = (a)-->() | p]`)'
)
_PATTERN_VALUE = (
    'a pattern written where a value is expected is an existence test (a boolean), not an error'
)
_PRECEDENCE = (
    'operator precedence: comparisons, IN, IS NULL and the string predicates share one left-associative level (a = b IS NULL is (a = b) IS NULL), comparisons do not chain, and `^` binds tighter than unary minus (-3 ^ 2 is -(3 ^ 2))'
)
_PROPERTY_LENIENT = (
    'property access on a value that is not a map, node or relationship (a path, a number ...) gives null, never an error'
)
_RANGE = (
    'a variable-length range with max < min is refused when parsed instead of matching nothing'
)
_REL_LABEL = (
    'a label test on a relationship is false: relationships carry a type, not labels'
)
_RESERVED = (
    'reserved words (END, CONTAINS, ...) need backticks wherever a name is expected'
)
_SIGNED = (
    'there are no signed literals: -9223372036854775808 is a minus applied to a literal above the integer range, which is refused'
)
_TOINTEGER = (
    "toInteger() of a text reads a whole decimal number only: '1.7' and '2.9' give null"
)
_UNION_COLUMNS = (
    "the parts of a UNION are not compared by column name: rows line up by position under the first part's names"
)
_UNKNOWN_FN = (
    'an unknown function fails when a row calls it, not before the statement runs'
)
_UNORDERED = (
    'min and max compare by the partial order of values: between kinds without an order between them the later value replaces the '
    'current one in max and not in min, so the result depends on row order (no global order across kinds)'
)
_VARLEN_REBOUND = (
    'a relationship variable bound by an earlier clause may be matched again only by a single-hop step; a variable-length step over a list bound earlier is a double binding'
)
_VARREL = (
    'a variable-length relationship variable binds the last relationship of the walk, not the list'
)
_WHERE_NON_BOOL = (
    'a WHERE predicate that is not a boolean (here a node) drops the row instead of failing'
)
_WITH_ALIAS = (
    "an unaliased WITH item is named by its expression's canonical text, as in RETURN: no alias is required"
)
_WITH_WHERE = (
    "the WHERE of a WITH sees only the WITH's columns, not the names bound before it"
)

DIVERGENCES = {
    ('Match4', '[1]'): _VARREL,
    ('Match4', '[3]'): _RESERVED,
    ('Match4', '[6]'): _VARREL,
    ('Match4', '[8]'): _VARLEN_REBOUND,
    ('Match5', '[11]'): _RANGE,
    ('Match5', '[12]'): _RANGE,
    ('Match5', '[13]'): _RANGE,
    ('Match7', '[17]'): _PATH,
    ('MatchWhere1', '[14]'): _PROPERTY_LENIENT,
    ('MatchWhere1', '[15]'): _AGG_PLAIN,
    ('Return2', '[8]'): _COLUMNS,
    ('Return2', '[10]'): _COLUMNS,
    ('Return2', '[18]'): _UNKNOWN_FN,
    ('Return4', '[4]'): _COLUMNS,
    ('Return4', '[5]'): _COLUMNS,
    ('Return4', '[6]'): _COLUMNS,
    ('Return4', '[7]'): _COLUMNS,
    ('Return4', '[9]'): _AGG_PLAIN,
    ('Return7', '[1]'): _COLUMNS,
    ('ReturnOrderBy1', '[11]'): _PATH,
    ('ReturnOrderBy1', '[12]'): _NULLS_LAST,
    ('Union1', '[5]'): _UNION_COLUMNS,
    ('Union2', '[5]'): _UNION_COLUMNS,
    ('With1', '[4]'): _PATH,
    ('With4', '[2]'): _RESERVED,
    ('With4', '[5]'): _WITH_ALIAS,
    ('WithOrderBy1', '[11]'): _FUNCTIONS,
    ('WithOrderBy1', '[12]'): _FUNCTIONS,
    ('WithOrderBy1', '[13]'): _FUNCTIONS,
    ('WithOrderBy1', '[14]'): _FUNCTIONS,
    ('WithOrderBy1', '[15]'): _FUNCTIONS,
    ('WithOrderBy1', '[16]'): _FUNCTIONS,
    ('WithOrderBy1', '[17]'): _FUNCTIONS,
    ('WithOrderBy1', '[18]'): _FUNCTIONS,
    ('WithOrderBy1', '[19]'): _FUNCTIONS,
    ('WithOrderBy1', '[20]'): _FUNCTIONS,
    ('WithOrderBy1', '[21]'): _PATH,
    ('WithOrderBy1', '[22]'): _NULLS_LAST,
    ('WithWhere1', '[2]'): _WITH_WHERE,
    ('WithWhere1', '[3]'): _WITH_WHERE,
    ('WithWhere1', '[4]'): _WITH_WHERE,
    ('WithWhere7', '[1]'): _WITH_WHERE,
    ('WithWhere7', '[3]'): _WITH_WHERE,
    ('Aggregation2', '[11]'): _UNORDERED,
    ('Aggregation2', '[12]'): _UNORDERED,
    ('Boolean1', '[5]'): _PRECEDENCE,
    ('Boolean1', '[7]'): _PRECEDENCE,
    ('Boolean2', '[5]'): _PRECEDENCE,
    ('Boolean2', '[7]'): _PRECEDENCE,
    ('Boolean5', '[2]'): _PRECEDENCE,
    ('Boolean5', '[4]'): _PRECEDENCE,
    ('Boolean5', '[6]'): _PRECEDENCE,
    ('Comparison1', '[14]'): _COLUMNS,
    ('Comparison4', '[1]'): _PRECEDENCE,
    ('ExistentialSubquery2', '[2]'): _EXISTS_BODY,
    ('Graph4', '[3]'): _COLUMNS,
    ('Graph4', '[7]'): _KIND_NULL,
    ('Graph5', '[2]'): _REL_LABEL,
    ('Graph5', '[5]'): _COLUMNS,
    ('Graph7', '[1]'): _INDEX_NODE,
    ('Graph8', '[8]'): _NULL_PROPERTY,
    ('List12', '[7]'): _AGG_PLAIN,
    ('List4', '[2]'): _NO_APPEND,
    ('Literals2', '[8]'): _SIGNED,
    ('Literals4', '[1]'): _HEXOCT,
    ('Literals4', '[2]'): _HEXOCT,
    ('Literals4', '[3]'): _HEXOCT,
    ('Literals4', '[4]'): _HEXOCT,
    ('Literals4', '[5]'): _HEXOCT,
    ('Literals4', '[6]'): _HEXOCT,
    ('Literals4', '[7]'): _HEXOCT,
    ('Literals4', '[8]'): _HEXOCT,
    ('Literals5', '[27]'): _FLOAT_INF,
    ('Literals7', '[5]'): _HEXOCT,
    ('Literals7', '[6]'): _HEXOCT,
    ('Literals7', '[14]'): _HEXOCT,
    ('Literals8', '[9]'): _HEXOCT,
    ('Literals8', '[10]'): _HEXOCT,
    ('Map1', '[3]'): _COLUMNS,
    ('Map2', '[6]'): _INDEX_LENIENT,
    ('Map2', '[7]'): _INDEX_LENIENT,
    ('Map2', '[8]'): _INDEX_LENIENT,
    ('Mathematical2', '[1]'): _COLUMNS,
    ('Mathematical8', '[1]'): _COLUMNS,
    ('Mathematical8', '[2]'): _COLUMNS,
    ('Null1', '[1]'): _COLUMNS,
    ('Null1', '[2]'): _COLUMNS,
    ('Null1', '[3]'): _COLUMNS,
    ('Null2', '[1]'): _COLUMNS,
    ('Null2', '[2]'): _COLUMNS,
    ('Null2', '[3]'): _COLUMNS,
    ('Path1', '[1]'): _COLUMNS,
    ('Path2', '[2]'): _RESERVED,
    ('Path2', '[3]'): _COLUMNS,
    ('Pattern1', '[11]'): _WHERE_NON_BOOL,
    ('Pattern1', '[22]'): _PATTERN_VALUE,
    ('Pattern1', '[23]'): _PATTERN_VALUE,
    ('Pattern2', '[1]'): _PATHCOMP,
    ('Pattern2', '[2]'): _PATHCOMP,
    ('Pattern2', '[3]'): _PATHCOMP,
    ('Pattern2', '[6]'): _PATHCOMP,
    ('Pattern2', '[7]'): _NESTED_PC,
    ('Pattern2', '[8]'): _PATHCOMP,
    ('Pattern2', '[9]'): _PATHCOMP,
    ('Pattern2', '[10]'): _PATHCOMP,
    ('Pattern2', '[11]'): _PATHCOMP,
    ('Precedence1', '[8]'): _PRECEDENCE,
    ('Precedence1', '[11]'): _PRECEDENCE,
    ('Precedence2', '[4]'): _PRECEDENCE,
    ('Quantifier10', '[1]'): _FUNCTIONS,
    ('Quantifier10', '[2]'): _FUNCTIONS,
    ('Quantifier12', '[1]'): _FUNCTIONS,
    ('Quantifier12', '[2]'): _FUNCTIONS,
    ('Temporal1', '[11]'): _FUNCTIONS,
    ('Temporal10', '[6]'): _FUNCTIONS,
    ('Temporal10', '[9]'): _FUNCTIONS,
    ('Temporal10', '[10]'): _FUNCTIONS,
    ('Temporal6', '[1]'): _FUNCTIONS,
    ('Temporal6', '[2]'): _FUNCTIONS,
    ('Temporal6', '[3]'): _FUNCTIONS,
    ('Temporal6', '[4]'): _FUNCTIONS,
    ('Temporal6', '[5]'): _FUNCTIONS,
    ('Temporal6', '[7]'): _FUNCTIONS,
    ('TypeConversion2', '[4]'): _TOINTEGER,
    ('TypeConversion2', '[5]'): _TOINTEGER,
}
