/*
 * Writes a parsed query back as text in one canonical spelling, appending everything to a single
 * string. A query is printed part by part and a part clause by clause, with a visitor choosing the
 * printer for each kind of clause. The walk is recursive: a FOREACH body returns to the clause
 * printer and a CALL subquery to the query printer. Clauses print no space before or after
 * themselves, so whoever joins them supplies the separators.
 */
#include "query/parser/query_printer.h"

#include "query/parser/expr_printer.h"

namespace velkor::query {

namespace {

// Declared ahead because the CALL subquery printer below needs it, while its own definition needs
// the clause printer.
void format_query_into(std::string& out, const Query& query);

// Puts the separator between items only, so one item gets none and an empty list prints nothing.
// The callback appends its item itself and has to write to the same string that is passed as
// `out`.
template <class T, class F>
void join(std::string& out, const std::vector<T>& items, std::string_view separator, F&& print) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    print(items[i]);
  }
}

void format_statement_pattern(std::string& out, const PathPattern& pattern) {
  if (pattern.variable) {
    format_ident(out, *pattern.variable);
    out += " = ";
  }
  // A plain pattern has no wrapper, and the null pointer also decides whether the closing
  // parenthesis is written, which keeps the two balanced.
  const char* wrapper = pattern.kind == ShortestKind::kShortestPath       ? "shortestPath("
                        : pattern.kind == ShortestKind::kAllShortestPaths ? "allShortestPaths("
                                                                           : nullptr;
  if (wrapper) out += wrapper;
  format_pattern_chain(out, pattern.chain);
  if (wrapper) out += ')';
}

void format_patterns(std::string& out, const std::vector<PathPattern>& patterns) {
  join(out, patterns, ", ", [&](const PathPattern& p) { format_statement_pattern(out, p); });
}

// Prints only the `:A:B` form, which is what SET and REMOVE items use. Labels inside node patterns
// are printed through format_pattern_chain.
void format_labels(std::string& out, const std::vector<Ident>& labels) {
  for (const Ident& label : labels) {
    out += ':';
    format_ident(out, label);
  }
}

// Shared by RETURN and WITH, whose keyword the caller has already written. The parts come out in a
// fixed order: DISTINCT, items, ORDER BY, SKIP, LIMIT. The WHERE of a WITH follows afterwards and
// is added by its own printer.
void format_projection(std::string& out, bool distinct, const std::vector<ProjectionItem>& items,
                       const std::vector<SortItem>& order_by, const std::optional<Expr>& skip,
                       const std::optional<Expr>& limit) {
  if (distinct) out += "DISTINCT ";
  join(out, items, ", ", [&](const ProjectionItem& item) {
    format_expr(out, item.expr);
    if (item.alias) {
      out += " AS ";
      format_ident(out, *item.alias);
    }
  });
  if (!order_by.empty()) {
    out += " ORDER BY ";
    join(out, order_by, ", ", [&](const SortItem& item) {
      format_expr(out, item.expr);
      // Ascending order is the default and is left unwritten, so only a descending item gets a
      // keyword.
      if (item.descending) out += " DESC";
    });
  }
  if (skip) {
    out += " SKIP ";
    format_expr(out, *skip);
  }
  if (limit) {
    out += " LIMIT ";
    format_expr(out, *limit);
  }
}

void format_set_item(std::string& out, const SetItem& item) {
  if (const auto* p = std::get_if<SetPropertyItem>(&item)) {
    format_ident(out, p->variable);
    out += '.';
    format_ident(out, p->key);
    out += " = ";
    format_expr(out, p->value);
  } else if (const auto* a = std::get_if<SetAssignItem>(&item)) {
    format_ident(out, a->variable);
    out += " = ";
    format_expr(out, a->value);
  } else if (const auto* m = std::get_if<SetMergeMapItem>(&item)) {
    format_ident(out, m->variable);
    out += " += ";
    format_expr(out, m->value);
  } else {
    // The last alternative is fetched with std::get, which throws if the variant holds something
    // else. A new kind of SET item therefore needs its own branch before this one.
    const auto& l = std::get<SetLabelsItem>(item);
    format_ident(out, l.variable);
    format_labels(out, l.labels);
  }
}

void format_remove_item(std::string& out, const RemoveItem& item) {
  if (const auto* l = std::get_if<RemoveLabelsItem>(&item)) {
    format_ident(out, l->variable);
    format_labels(out, l->labels);
  } else {
    const auto& p = std::get<RemovePropertyItem>(item);
    format_ident(out, p.variable);
    out += '.';
    format_ident(out, p.key);
  }
}

// Each piece brings its own trailing space, so the caller can go straight on with `FOR`: a name
// `c` with the flag set gives `c IF NOT EXISTS `, and neither gives nothing.
void format_name_prefix(std::string& out, const std::optional<Ident>& name, bool if_not_exists) {
  if (name) {
    format_ident(out, *name);
    out += ' ';
  }
  if (if_not_exists) out += "IF NOT EXISTS ";
}

// Has one call operator for each clause type it handles; std::visit picks the overload and does
// not compile if an alternative of the clause variant has none. It keeps a reference to the output
// string, so it must not outlive that string.
struct ClausePrinter {
  std::string& out;

  void operator()(const MatchClause& c) { format_clause_match(c); }
  void format_clause_match(const MatchClause& c) {
    out += c.optional ? "OPTIONAL MATCH " : "MATCH ";
    format_patterns(out, c.patterns);
    // This predicate belongs to the MATCH and needs a leading space. A standalone WHERE clause has
    // its own overload without one, because the join between clauses already supplies it.
    if (c.predicate) {
      out += " WHERE ";
      format_expr(out, *c.predicate);
    }
  }
  void operator()(const ReturnClause& c) {
    out += "RETURN ";
    format_projection(out, c.distinct, c.items, c.order_by, c.skip, c.limit);
  }
  void operator()(const WithClause& c) {
    out += "WITH ";
    format_projection(out, c.distinct, c.items, c.order_by, c.skip, c.limit);
    if (c.predicate) {
      out += " WHERE ";
      format_expr(out, *c.predicate);
    }
  }
  void operator()(const WhereClause& c) {
    out += "WHERE ";
    format_expr(out, c.predicate);
  }
  void operator()(const UnwindClause& c) {
    out += "UNWIND ";
    format_expr(out, c.expr);
    out += " AS ";
    format_ident(out, c.alias);
  }
  void operator()(const CreateClause& c) {
    out += "CREATE ";
    format_patterns(out, c.patterns);
  }
  void operator()(const MergeClause& c) {
    out += "MERGE ";
    format_statement_pattern(out, c.pattern);
    // Actions keep their stored order and each repeats its full `ON CREATE SET` or `ON MATCH SET`
    // heading, even when two of the same kind follow each other.
    for (const MergeAction& action : c.actions) {
      out += action.on_create ? " ON CREATE SET " : " ON MATCH SET ";
      join(out, action.items, ", ", [&](const SetItem& item) { format_set_item(out, item); });
    }
  }
  void operator()(const SetClause& c) {
    out += "SET ";
    join(out, c.items, ", ", [&](const SetItem& item) { format_set_item(out, item); });
  }
  void operator()(const RemoveClause& c) {
    out += "REMOVE ";
    join(out, c.items, ", ", [&](const RemoveItem& item) { format_remove_item(out, item); });
  }
  void operator()(const DeleteClause& c) {
    out += c.detach ? "DETACH DELETE " : "DELETE ";
    join(out, c.exprs, ", ", [&](const Expr& e) { format_expr(out, e); });
  }
  void operator()(const CreateVectorIndexClause& c) {
    out += "CREATE VECTOR INDEX ";
    format_ident(out, c.name);
    out += " ON :";
    format_ident(out, c.label);
    out += '(';
    format_ident(out, c.property);
    out += ") METRIC ";
    // Anything other than cosine and dot falls through to `EUCLIDEAN`, so a further metric would
    // print under that name until it gets a case here.
    out += c.metric == VectorMetric::kCosine ? "COSINE"
           : c.metric == VectorMetric::kDot  ? "DOT"
                                             : "EUCLIDEAN";
    out += " DIMENSION " + std::to_string(c.dimension);
    const VectorIndexOptions& o = c.options;
    // The options are collected first so that join can place the commas whichever of them are
    // present. They print in the fixed order r, l_build, alpha, and with none set the whole WITH
    // part is dropped.
    if (o.r || o.l_build || o.alpha) {
      std::vector<std::string> parts;
      if (o.r) parts.push_back("r: " + std::to_string(*o.r));
      if (o.l_build) parts.push_back("l_build: " + std::to_string(*o.l_build));
      if (o.alpha) parts.push_back("alpha: " + float_text(*o.alpha));
      out += " WITH {";
      join(out, parts, ", ", [&](const std::string& p) { out += p; });
      out += '}';
    }
  }
  void operator()(const CreateFulltextIndexClause& c) {
    out += "CREATE FULLTEXT INDEX ";
    format_ident(out, c.name);
    out += " ON :";
    format_ident(out, c.label);
    out += '(';
    join(out, c.properties, ", ", [&](const Ident& p) { format_ident(out, p); });
    out += ')';
  }
  void operator()(const CreateConstraintClause& c) {
    out += "CREATE CONSTRAINT ";
    format_name_prefix(out, c.name, c.if_not_exists);
    // The variable is written as a fixed `n` here and before each property, since nothing in the
    // clause is consulted for it. Both places have to agree for the text to make sense.
    out += "FOR (n:";
    format_ident(out, c.label);
    out += ") REQUIRE ";
    // Parentheses appear only around two or more properties: `REQUIRE n.a IS UNIQUE` but `REQUIRE
    // (n.a, n.b) IS UNIQUE`.
    if (c.properties.size() > 1) out += '(';
    join(out, c.properties, ", ", [&](const Ident& p) {
      out += "n.";
      format_ident(out, p);
    });
    if (c.properties.size() > 1) out += ')';
    out += " IS UNIQUE";
  }
  void operator()(const CreateIndexClause& c) {
    out += "CREATE INDEX ";
    format_name_prefix(out, c.name, c.if_not_exists);
    out += "FOR (n:";
    format_ident(out, c.label);
    out += ") ON (n.";
    format_ident(out, c.property);
    out += ')';
  }
  void operator()(const ShowClause& c) { out += c.indexes ? "SHOW INDEXES" : "SHOW CONSTRAINTS"; }
  void operator()(const ForeachClause& c) {
    out += "FOREACH (";
    format_ident(out, c.variable);
    out += " IN ";
    format_expr(out, c.list);
    out += " | ";
    // Body clauses are separated by spaces, not commas, and go through format_clause, so a FOREACH
    // inside a FOREACH prints by the same route.
    join(out, c.body, " ", [&](const Clause& body) { format_clause(out, body); });
    out += ')';
  }
  void operator()(const CallSubqueryClause& c) {
    out += "CALL { ";
    // Prints a complete query, UNION parts included, between the braces. The pointer is
    // dereferenced without a test, so the clause must hold a query.
    format_query_into(out, *c.query);
    out += " }";
  }
  // The parentheses are written even without arguments, the dot only with a namespace, and YIELD
  // only when at least one item is listed.
  void operator()(const CallProcedureClause& c) {
    out += "CALL ";
    if (c.namespace_name) {
      out += *c.namespace_name;
      out += '.';
    }
    out += c.name;
    out += '(';
    join(out, c.args, ", ", [&](const Expr& e) { format_expr(out, e); });
    out += ')';
    if (!c.yields.empty()) {
      out += " YIELD ";
      join(out, c.yields, ", ", [&](const YieldItem& item) {
        format_ident(out, item.name);
        if (item.alias) {
          out += " AS ";
          format_ident(out, *item.alias);
        }
      });
    }
  }
};

void format_part(std::string& out, const QueryPart& part) {
  join(out, part.clauses, " ", [&](const Clause& clause) { format_clause(out, clause); });
}

void format_query_into(std::string& out, const Query& query) {
  // RAW and VERBOSE are looked at only under EXPLAIN; either flag set without it leaves no trace
  // in the text.
  if (query.explain) {
    out += "EXPLAIN ";
    if (query.raw) out += "RAW ";
    if (query.verbose) out += "VERBOSE ";
  }
  format_part(out, query.first);
  for (const UnionPart& part : query.unions) {
    // The separator carries spaces on both sides because a part ends and begins without any,
    // giving `RETURN 1 UNION ALL RETURN 2`.
    out += part.all ? " UNION ALL " : " UNION ";
    format_part(out, part.part);
  }
}

}  // namespace

// Stands outside the unnamed namespace, yet the helpers inside it call it for query parts and
// FOREACH bodies, which closes the recursion.
void format_clause(std::string& out, const Clause& clause) {
  std::visit(ClausePrinter{out}, clause.node);
}

std::string format_query(const Query& query) {
  std::string out;
  format_query_into(out, query);
  return out;
}

}  // namespace velkor::query
