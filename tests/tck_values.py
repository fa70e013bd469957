"""The value notation of the openCypher TCK, and our results in the same form.

`parse_value` reads a cell of an expected-result table (or a parameter) into a
canonical, hashable form; `canonical` turns a value that `QueryResult.rows()`
returned into that form, so that the two compare with `==`:

    null -> None, true/false -> bool, integers -> int, floats -> float,
    'text' -> str, [a, b] -> ("list", (a, b)), {k: v} -> ("map", ((k, v), ...)),
    (:A:B {k: v}) -> ("node", ("A", "B"), ((k, v), ...)),
    [:T {k: v}] -> ("rel", "T", ((k, v), ...)),
    <(a)-[r]->(b)> -> ("path", (node, rel, node, ...)).

`parse_pattern_literals` serves the small CREATE interpreter of the TCK runner.
"""

import datetime
import math
import re

_TOKEN = re.compile(r"""
    \s*(?:
      (?P<float>-?(?:\d+\.\d*(?:[eE][-+]?\d+)?|\.\d+(?:[eE][-+]?\d+)?|\d+[eE][-+]?\d+|NaN|Infinity|-Infinity))
    | (?P<int>-?\d+)
    | (?P<string>'(?:[^'\\]|\\.)*')
    | (?P<word>[A-Za-z_][A-Za-z_0-9]*|`[^`]*`)
    | (?P<punct><-|->|-|[\[\]{}():,<>*.|=])
    )""", re.VERBOSE)


class TckSyntax(Exception):
    """A cell the notation reader does not understand."""


def tokenize(text):
    tokens, pos = [], 0
    while pos < len(text):
        if text[pos:].strip() == "":
            break
        match = _TOKEN.match(text, pos)
        if not match or match.end() == pos:
            raise TckSyntax(f"cannot read {text[pos:]!r}")
        kind = match.lastgroup
        tokens.append((kind, match.group(kind)))
        pos = match.end()
    return tokens


def _unquote(word):
    return word[1:-1] if word.startswith("`") else word


def _string(token):
    body = token[1:-1]
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t", "\\": "\\", "'": "'"}.get(m.group(1), m.group(1)), body)


class _Reader:
    def __init__(self, text):
        self.tokens = tokenize(text)
        self.pos = 0

    def peek(self, ahead=0):
        index = self.pos + ahead
        return self.tokens[index] if index < len(self.tokens) else (None, None)

    def take(self, expected=None):
        token = self.peek()
        if token[0] is None or (expected is not None and token[1] != expected):
            raise TckSyntax(f"expected {expected!r}, found {token[1]!r}")
        self.pos += 1
        return token

    def value(self):
        kind, text = self.peek()
        if kind == "float":
            self.pos += 1
            return float(text.replace("Infinity", "inf"))
        if kind == "int":
            self.pos += 1
            return int(text)
        if kind == "string":
            self.pos += 1
            return _string(text)
        if kind == "word":
            self.pos += 1
            lowered = text.lower()
            if lowered == "null":
                return None
            if lowered in ("true", "false"):
                return lowered == "true"
            raise TckSyntax(f"unknown word {text}")
        if text == "[":
            if self.peek(1)[1] == ":" or (self.peek(1)[0] == "word" and self.peek(2)[1] in (":", "]")
                                           and self.peek(1)[1].lower() not in ("null", "true", "false")):
                return self.relationship()
            self.take("[")
            items = []
            while self.peek()[1] != "]":
                items.append(self.value())
                if self.peek()[1] == ",":
                    self.take(",")
            self.take("]")
            return ("list", tuple(items))
        if text == "{":
            return ("map", self.map_entries())
        if text == "(":
            return self.node()
        if text == "<":
            return self.path()
        raise TckSyntax(f"unexpected {text!r}")

    def map_entries(self):
        self.take("{")
        entries = []
        while self.peek()[1] != "}":
            key = _unquote(self.take()[1])
            self.take(":")
            entries.append((key, self.value()))
            if self.peek()[1] == ",":
                self.take(",")
        self.take("}")
        return tuple(sorted(entries))

    def labels(self):
        names = []
        while self.peek()[1] == ":":
            self.take(":")
            names.append(_unquote(self.take()[1]))
        return names

    def node(self):
        self.take("(")
        if self.peek()[0] == "word":
            self.take()
        labels = self.labels()
        props = self.map_entries() if self.peek()[1] == "{" else ()
        self.take(")")
        return ("node", tuple(sorted(labels)), props)

    def relationship(self):
        self.take("[")
        if self.peek()[0] == "word":
            self.take()
        types = self.labels()
        props = self.map_entries() if self.peek()[1] == "{" else ()
        self.take("]")
        return ("rel", types[0] if types else None, props)

    def path(self):
        self.take("<")
        elements = [self.node()]
        while self.peek()[1] in ("-", "<-"):
            left = self.take()[1]
            rel = self.relationship()
            right = self.take()[1]
            elements.append(rel)
            elements.append(self.node())
            del left, right
        self.take(">")
        return ("path", tuple(elements))


def parse_value(text):
    reader = _Reader(text)
    value = reader.value()
    if reader.peek()[0] is not None:
        raise TckSyntax(f"trailing text in {text!r}")
    return value


def canonical(value):
    """A value of QueryResult.rows() in the TCK's canonical form."""
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, float):
        return value
    if isinstance(value, list):
        return ("list", tuple(canonical(v) for v in value))
    if isinstance(value, dict):
        kind = value.get("_kind")
        if kind == "node" and "labels" in value:
            return ("node", tuple(sorted(value["labels"])), _props(value.get("properties", {})))
        if kind in ("rel", "relationship") and "edge_type" in value:
            return ("rel", value["edge_type"], _props(value.get("properties", {})))
        return ("map", tuple(sorted((k, canonical(v)) for k, v in value.items())))
    if isinstance(value, (datetime.date, datetime.datetime)):
        return ("temporal", value.isoformat())
    return ("other", repr(value))


def _props(properties):
    return tuple(sorted((k, canonical(v)) for k, v in properties.items()))


def same(a, b):
    """Equality of two canonical values that counts their kinds: an integer
    never equals a float (1 is not 1.0), nor a boolean an integer (Python's
    True == 1 does not count). NaN equals NaN; floats compare closely.
    Lists, maps, nodes, relationships and paths compare element by element
    with the same rule."""
    if _kind(a) != _kind(b):
        return False
    if isinstance(a, float):
        if math.isnan(a) and math.isnan(b):
            return True
        return a == b or math.isclose(a, b, rel_tol=1e-12, abs_tol=0.0)
    if isinstance(a, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def _kind(value):
    """The kind of a canonical value: its Python type, where bool is not int."""
    return type(value)


def unordered_lists(value):
    """The value with every list's elements sorted (by their text)."""
    if isinstance(value, tuple) and value and value[0] == "list":
        return ("list", tuple(sorted((unordered_lists(v) for v in value[1]), key=repr)))
    if isinstance(value, tuple):
        return tuple(unordered_lists(v) for v in value)
    return value


# --- The CREATE statements of graph set-ups -----------------------------------------


class GraphBuilder:
    """Reads CREATE statements made only of literal patterns into node and
    relationship lists; raises TckSyntax for anything else."""

    def __init__(self):
        self.nodes = []  # (labels, properties)
        self.rels = []   # (type, src index, dst index, properties)
        self.variables = {}

    def add_statement(self, text):
        reader = _Reader(text)
        while reader.peek()[0] is not None:
            kind, word = reader.take()
            if kind != "word" or word.upper() != "CREATE":
                raise TckSyntax(f"set-up clause {word} is not a literal CREATE")
            self._pattern_list(reader)

    def _pattern_list(self, reader):
        while True:
            self._path(reader)
            if reader.peek()[1] != ",":
                return
            reader.take(",")

    def _node(self, reader):
        reader.take("(")
        name = None
        if reader.peek()[0] == "word":
            name = _unquote(reader.take()[1])
        labels = reader.labels()
        props = dict(reader.map_entries()) if reader.peek()[1] == "{" else {}
        reader.take(")")
        if name is not None and name in self.variables:
            if labels or props:
                raise TckSyntax("a bound node with labels or properties")
            return self.variables[name]
        self.nodes.append((labels, props))
        index = len(self.nodes) - 1
        if name is not None:
            self.variables[name] = index
        return index

    def _path(self, reader):
        if reader.peek(1)[1] == "=":
            raise TckSyntax("named path in CREATE")
        left = self._node(reader)
        while reader.peek()[1] in ("-", "<-"):
            incoming = reader.take()[1] == "<-"
            reader.take("[")
            if reader.peek()[0] == "word":
                reader.take()
            types = reader.labels()
            props = dict(reader.map_entries()) if reader.peek()[1] == "{" else {}
            reader.take("]")
            arrow = reader.take()[1]
            right = self._node(reader)
            if len(types) != 1 or (incoming == (arrow == "->")):
                raise TckSyntax("relationship without one type or one direction")
            src, dst = (right, left) if incoming else (left, right)
            self.rels.append((types[0], src, dst, props))
            left = right
