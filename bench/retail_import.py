"""A generated retail dataset shaped like the Northwind tutorial's (categories,
suppliers, products, customers, employees, orders, order lines: about
4,000 rows) imported the way the tutorial imports it: one
`UNWIND $rows AS r MERGE ...` statement per file, nodes first (each label
MERGEd on its unique key), then the relationships (both ends MATCHed on
their keys, then MERGE of the relationship). velkor and, when installed,
kuzu (keys as primary keys) side by side; the goal is the whole import in
under 1 s.

    .venv/bin/python bench/retail_import.py [--scale 1.0]

The row counts follow the tutorial's files (scale multiplies them); the
script checks every count after the import.
"""

import argparse
import pathlib
import random
import tempfile
import time

import velkor

try:
    import kuzu
except ImportError:  # velkor's figures alone
    kuzu = None


def generate(scale, seed=3):
    """The tables as lists of row dictionaries, keyed like the tutorial's."""
    rng = random.Random(seed)
    n = {"categories": 8, "suppliers": 30, "products": 80, "customers": 95, "employees": 10,
         "orders": 900, "order_lines": 2800}
    n = {k: max(1, int(v * scale)) for k, v in n.items()}
    categories = [{"categoryID": k, "categoryName": f"category {k}", "description": f"goods of kind {k}"}
                  for k in range(1, n["categories"] + 1)]
    suppliers = [{"supplierID": k, "companyName": f"supplier {k}", "country": rng.choice(["UK", "US", "JP", "DE"])}
                 for k in range(1, n["suppliers"] + 1)]
    products = [{"productID": k, "productName": f"product {k}", "unitPrice": round(rng.uniform(2, 120), 2),
                 "unitsInStock": rng.randrange(0, 150), "categoryID": rng.randrange(1, n["categories"] + 1),
                 "supplierID": rng.randrange(1, n["suppliers"] + 1)}
                for k in range(1, n["products"] + 1)]
    customers = [{"customerID": f"C{k:05d}", "companyName": f"customer {k}", "city": f"city {k % 40}"}
                 for k in range(1, n["customers"] + 1)]
    employees = [{"employeeID": k, "lastName": f"employee {k}", "title": "Sales Representative",
                  "reportsTo": (k // 3) if k > 2 else None}
                 for k in range(1, n["employees"] + 1)]
    orders = [{"orderID": 10000 + k, "customerID": rng.choice(customers)["customerID"],
               "employeeID": rng.randrange(1, n["employees"] + 1), "shipCity": f"city {k % 40}"}
              for k in range(n["orders"])]
    lines, seen = [], set()
    while len(lines) < n["order_lines"]:
        o, p = rng.choice(orders)["orderID"], rng.randrange(1, n["products"] + 1)
        if (o, p) in seen:
            continue
        seen.add((o, p))
        lines.append({"orderID": o, "productID": p, "quantity": rng.randrange(1, 40),
                      "unitPrice": round(rng.uniform(2, 120), 2), "discount": rng.choice([0.0, 0.05, 0.1])})
    return {"categories": categories, "suppliers": suppliers, "products": products, "customers": customers,
            "employees": employees, "orders": orders, "order_lines": lines}


# (file, statement): nodes by their unique key, then relationships by MATCH
# on keys and MERGE, one statement per file and kind, as the tutorial does.
NODES = [
    ("categories", "UNWIND $rows AS r MERGE (c:Category {categoryID: r.categoryID}) "
                   "SET c.categoryName = r.categoryName, c.description = r.description"),
    ("suppliers", "UNWIND $rows AS r MERGE (s:Supplier {supplierID: r.supplierID}) "
                  "SET s.companyName = r.companyName, s.country = r.country"),
    ("products", "UNWIND $rows AS r MERGE (p:Product {productID: r.productID}) "
                 "SET p.productName = r.productName, p.unitPrice = r.unitPrice, p.unitsInStock = r.unitsInStock"),
    ("customers", "UNWIND $rows AS r MERGE (c:Customer {customerID: r.customerID}) "
                  "SET c.companyName = r.companyName, c.city = r.city"),
    ("employees", "UNWIND $rows AS r MERGE (e:Employee {employeeID: r.employeeID}) "
                  "SET e.lastName = r.lastName, e.title = r.title"),
    ("orders", "UNWIND $rows AS r MERGE (o:`Order` {orderID: r.orderID}) SET o.shipCity = r.shipCity"),
]
RELATIONSHIPS = [
    ("products", "UNWIND $rows AS r MATCH (p:Product {productID: r.productID}), "
                 "(c:Category {categoryID: r.categoryID}) MERGE (p)-[:PART_OF]->(c)"),
    ("products", "UNWIND $rows AS r MATCH (p:Product {productID: r.productID}), "
                 "(s:Supplier {supplierID: r.supplierID}) MERGE (s)-[:SUPPLIES]->(p)"),
    ("orders", "UNWIND $rows AS r MATCH (c:Customer {customerID: r.customerID}), "
               "(o:`Order` {orderID: r.orderID}) MERGE (c)-[:PURCHASED]->(o)"),
    ("orders", "UNWIND $rows AS r MATCH (e:Employee {employeeID: r.employeeID}), "
               "(o:`Order` {orderID: r.orderID}) MERGE (e)-[:SOLD]->(o)"),
    ("order_lines", "UNWIND $rows AS r MATCH (o:`Order` {orderID: r.orderID}), "
                    "(p:Product {productID: r.productID}) MERGE (o)-[d:ORDERS]->(p) "
                    "SET d.quantity = r.quantity, d.unitPrice = r.unitPrice, d.discount = r.discount"),
    ("employees", "UNWIND $rows AS r MATCH (e:Employee {employeeID: r.employeeID}), "
                  "(m:Employee {employeeID: r.reportsTo}) MERGE (e)-[:REPORTS_TO]->(m)"),
]
KEYS = {"Category": "categoryID", "Supplier": "supplierID", "Product": "productID", "Customer": "customerID",
        "Employee": "employeeID", "Order": "orderID"}


def expected_counts(data):
    return {
        "Category": len(data["categories"]), "Supplier": len(data["suppliers"]),
        "Product": len(data["products"]), "Customer": len(data["customers"]),
        "Employee": len(data["employees"]), "Order": len(data["orders"]),
        "PART_OF": len(data["products"]), "SUPPLIES": len(data["products"]),
        "PURCHASED": len(data["orders"]), "SOLD": len(data["orders"]),
        "ORDERS": len(data["order_lines"]),
        "REPORTS_TO": sum(1 for e in data["employees"] if e["reportsTo"] is not None),
    }


class Velkor:
    name = "velkor"

    def __init__(self, base):
        self.client = velkor.Client(f"file://{base / 'velkor'}?ns=retail")

    def prepare(self):
        for label, key in KEYS.items():
            self.client.cypher(f"CREATE CONSTRAINT FOR (n:`{label}`) REQUIRE n.{key} IS UNIQUE")

    def run(self, statement, rows):
        self.client.cypher(statement, {"rows": rows})

    def count_nodes(self, label):
        return self.client.cypher(f"MATCH (n:`{label}`) RETURN count(n) AS c").rows()[0]["c"]

    def count_edges(self, kind):
        return self.client.cypher(f"MATCH ()-[k:{kind}]->() RETURN count(k) AS c").rows()[0]["c"]


class Kuzu:
    name = "kuzu"

    def __init__(self, base):
        self.conn = kuzu.Connection(kuzu.Database(str(base / "kuzu")))

    def prepare(self):
        ddl = [
            "CREATE NODE TABLE Category(categoryID INT64, categoryName STRING, description STRING, "
            "PRIMARY KEY(categoryID))",
            "CREATE NODE TABLE Supplier(supplierID INT64, companyName STRING, country STRING, PRIMARY KEY(supplierID))",
            "CREATE NODE TABLE Product(productID INT64, productName STRING, unitPrice DOUBLE, unitsInStock INT64, "
            "PRIMARY KEY(productID))",
            "CREATE NODE TABLE Customer(customerID STRING, companyName STRING, city STRING, PRIMARY KEY(customerID))",
            "CREATE NODE TABLE Employee(employeeID INT64, lastName STRING, title STRING, PRIMARY KEY(employeeID))",
            "CREATE NODE TABLE `Order`(orderID INT64, shipCity STRING, PRIMARY KEY(orderID))",
            "CREATE REL TABLE PART_OF(FROM Product TO Category)",
            "CREATE REL TABLE SUPPLIES(FROM Supplier TO Product)",
            "CREATE REL TABLE PURCHASED(FROM Customer TO `Order`)",
            "CREATE REL TABLE SOLD(FROM Employee TO `Order`)",
            "CREATE REL TABLE ORDERS(FROM `Order` TO Product, quantity INT64, unitPrice DOUBLE, discount DOUBLE)",
            "CREATE REL TABLE REPORTS_TO(FROM Employee TO Employee)",
        ]
        for statement in ddl:
            self.conn.execute(statement)

    def run(self, statement, rows):
        self.conn.execute(statement, {"rows": rows})

    def count_nodes(self, label):
        return self.conn.execute(f"MATCH (n:`{label}`) RETURN count(n)").get_next()[0]

    def count_edges(self, kind):
        return self.conn.execute(f"MATCH ()-[k:{kind}]->() RETURN count(k)").get_next()[0]


def import_all(engine, data):
    """Seconds per statement, in import order."""
    times = []
    for file, statement in NODES + RELATIONSHIPS:
        rows = data[file]
        if "reportsTo" in statement:
            rows = [r for r in rows if r["reportsTo"] is not None]
        start = time.perf_counter()
        engine.run(statement, rows)
        times.append((file, statement.split(" MERGE ")[0][len("UNWIND $rows AS r "):] or "MERGE",
                      len(rows), time.perf_counter() - start))
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    args = parser.parse_args()
    data = generate(args.scale)
    total_rows = sum(len(rows) for rows in data.values())
    print(f"retail dataset: {total_rows:,} rows in {len(data)} files; "
          f"{len(NODES) + len(RELATIONSHIPS)} UNWIND/MERGE statements")
    engines = [Velkor] + ([Kuzu] if kuzu is not None else [])
    if kuzu is None:
        print("kuzu not installed: velkor only")
    totals = {}
    with tempfile.TemporaryDirectory() as tmp:
        for engine_class in engines:
            engine = engine_class(pathlib.Path(tmp))
            engine.prepare()
            times = import_all(engine, data)
            totals[engine.name] = sum(t for *_, t in times)
            for file, what, n, t in times:
                print(f"  {engine.name:<7} {file:<12} {n:>6,} rows {t * 1000:8.1f} ms  {what[:70]}")
            for name, want in expected_counts(data).items():
                got = engine.count_nodes(name) if name in KEYS else engine.count_edges(name)
                assert got == want, (engine.name, name, got, want)
            print(f"{engine.name:<7} whole import {totals[engine.name]:.3f} s "
                  f"({total_rows / totals[engine.name]:,.0f} rows/s); counts checked", flush=True)
    verdict = "met" if totals["velkor"] < 1.0 else "NOT met"
    print(f"velkor whole import {totals['velkor']:.3f} s (goal < 1 s: {verdict})")
    if "kuzu" in totals:
        print(f"velkor / kuzu speed: {totals['kuzu'] / totals['velkor']:.2f}x")


if __name__ == "__main__":
    main()
