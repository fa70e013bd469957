"""TCK scenarios that run but disagree with the TCK, each for a reason of
its own: (feature file stem, scenario number) -> the reason. Most reasons
belong to the front end, lowering or the evaluator; the executor's own are
the value mapping of paths, the last-hop relationship of a variable-length
pattern and the ordering of values of different kinds."""

_COLUMNS = (
    "an unaliased column is named by the expression printer's canonical form (parenthesised operators, normalised spacing and keywords), not the text as written"
)
_DOUBLE = (
    'lowering refuses a variable-length pattern over a list of relationships bound by an earlier clause'
)
_PRECEDENCE = (
    'operator precedence: comparisons, IN, IS NULL and the string predicates share one left-associative '
    'level (a = b IS NULL is (a = b) IS NULL), comparisons do not chain, and `^` binds tighter than unary '
    'minus (-3 ^ 2 is -(3 ^ 2))'
)
_REL_LABEL = (
    'a label test on a relationship is false: relationships carry a type, not labels'
)
_INDEX_NODE = (
    'indexing is for lists and maps: a node indexed by a string gives null; properties are read with the dot'
)
_NULL_PROPERTY = (
    'a property set to null is stored with a null value, so keys() lists it'
)
_NO_APPEND = (
    'list + value is an error; only list + list concatenates (there is no element append)'
)
_EXISTS_BODY = (
    'EXISTS { } holds one MATCH (patterns and an optional WHERE), closed at most by a RETURN of constants; '
    'WITH and further clauses are not part of its grammar'
)
_FUNCTIONS = (
    'a temporal, random or conversion function form outside the supported set'
)
_HEXOCT = (
    'integer literals are decimal only: no hexadecimal or octal forms'
)
_HOIST = (
    'lowering does not plan this form: a label test written as a pattern on a bound node, or a pattern comprehension nested in another expression'
)
_PARSE = (
    'the front end does not accept this form'
)
_PATH = (
    'paths come back to Python as lists of nodes and relationships'
)
_PATHCOMP = (
    'a pattern comprehension has no path variable (`[p = (a)-->() | p]`)'
)
_PLAN = (
    "the lowered plan for this statement differs from Cypher's semantics"
)
_RANGE = (
    'a variable-length range with max < min is refused when parsed instead of matching nothing'
)
_RESERVED = (
    'reserved words (END, CONTAINS, ...) need backticks wherever a name is expected'
)
_SCOPE = (
    "lowering's scope after WITH / OPTIONAL MATCH is narrower than Cypher's for this statement"
)
_SEMANTIC = (
    'a semantic check that Cypher makes before running is not made; the statement runs'
)
_UNION_COLUMNS = (
    "the parts of a UNION are not compared by column name: rows line up by position under the first part's names"
)
_UNORDERED = (
    'values of kinds without an order between them count as equal in min and max (no global order across kinds)'
)
_PATH_AS_LIST = (
    'a path value reaches Python as the list of its nodes and relationships'
)
_NULLS_LAST = (
    'ORDER BY ... DESC sorts nulls last, as ascending does, not first'
)
_VARREL = (
    'a variable-length relationship variable binds the last relationship of the walk, not the list'
)

DIVERGENCES = {
    ('Match4', '[1]'): _VARREL,
    ('Match4', '[3]'): _RESERVED,
    ('Match4', '[6]'): _VARREL,
    ('Match4', '[8]'): _DOUBLE,
    ('Match5', '[11]'): _RANGE,
    ('Match5', '[12]'): _RANGE,
    ('Match5', '[13]'): _RANGE,
    ('Match7', '[17]'): _PATH,
    ('MatchWhere1', '[14]'): _SEMANTIC,
    ('MatchWhere1', '[15]'): _SEMANTIC,
    ('Return2', '[8]'): _HOIST,
    ('Return2', '[10]'): _COLUMNS,
    ('Return2', '[18]'): _SEMANTIC,
    ('Return4', '[4]'): _COLUMNS,
    ('Return4', '[5]'): _COLUMNS,
    ('Return4', '[6]'): _COLUMNS,
    ('Return4', '[7]'): _COLUMNS,
    ('Return4', '[9]'): _FUNCTIONS,
    ('Return7', '[1]'): _COLUMNS,
    ('ReturnOrderBy1', '[11]'): _PATH_AS_LIST,
    ('ReturnOrderBy1', '[12]'): _NULLS_LAST,
    ('Union1', '[5]'): _UNION_COLUMNS,
    ('Union2', '[5]'): _UNION_COLUMNS,
    ('With1', '[4]'): _PATH,
    ('With4', '[2]'): _RESERVED,
    ('With4', '[5]'): _SEMANTIC,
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
    ('WithOrderBy1', '[21]'): _PATH_AS_LIST,
    ('WithOrderBy1', '[22]'): _NULLS_LAST,
    ('WithWhere1', '[2]'): _SCOPE,
    ('WithWhere1', '[3]'): _SCOPE,
    ('WithWhere1', '[4]'): _SCOPE,
    ('WithWhere7', '[1]'): _SCOPE,
    ('WithWhere7', '[3]'): _SCOPE,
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
    ('Graph4', '[7]'): _SEMANTIC,
    ('Graph5', '[2]'): _REL_LABEL,
    ('Graph5', '[5]'): _HOIST,
    ('Graph7', '[1]'): _INDEX_NODE,
    ('Graph8', '[8]'): _NULL_PROPERTY,
    ('List12', '[7]'): _SEMANTIC,
    ('List4', '[2]'): _NO_APPEND,
    ('Literals2', '[8]'): _PARSE,
    ('Literals4', '[1]'): _HEXOCT,
    ('Literals4', '[2]'): _HEXOCT,
    ('Literals4', '[3]'): _HEXOCT,
    ('Literals4', '[4]'): _HEXOCT,
    ('Literals4', '[5]'): _HEXOCT,
    ('Literals4', '[6]'): _HEXOCT,
    ('Literals4', '[7]'): _HEXOCT,
    ('Literals4', '[8]'): _HEXOCT,
    ('Literals5', '[27]'): _SEMANTIC,
    ('Literals7', '[5]'): _HEXOCT,
    ('Literals7', '[6]'): _HEXOCT,
    ('Literals7', '[14]'): _HEXOCT,
    ('Literals8', '[9]'): _HEXOCT,
    ('Literals8', '[10]'): _HEXOCT,
    ('Map1', '[3]'): _COLUMNS,
    ('Map2', '[6]'): _SEMANTIC,
    ('Map2', '[7]'): _SEMANTIC,
    ('Map2', '[8]'): _SEMANTIC,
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
    ('Pattern1', '[11]'): _SEMANTIC,
    ('Pattern1', '[22]'): _SEMANTIC,
    ('Pattern1', '[23]'): _SEMANTIC,
    ('Pattern2', '[1]'): _PATHCOMP,
    ('Pattern2', '[2]'): _PATHCOMP,
    ('Pattern2', '[3]'): _PATHCOMP,
    ('Pattern2', '[6]'): _PATHCOMP,
    ('Pattern2', '[7]'): _HOIST,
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
    ('TypeConversion2', '[4]'): _FUNCTIONS,
    ('TypeConversion2', '[5]'): _FUNCTIONS,
}
