// Graphs for the tests written as text: "a b c" names the vertices in insertion order and "a>b b>c" the
// edges in insertion order, so expected results can be written as names too.
#pragma once

#include "krel/ir/graph/graph.h"

#include <list>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>

namespace krel::graph::testing {

class NamedGraph {
public:
    NamedGraph(const std::string& vertex_names, const std::string& edge_list) {
        std::istringstream names(vertex_names);
        for (std::string name; names >> name;) {
            add_vertex(name);
        }
        std::istringstream edges(edge_list);
        for (std::string edge; edges >> edge;) {
            const auto arrow = edge.find('>');
            add_edge(vertex(edge.substr(0, arrow)), vertex(edge.substr(arrow + 1)), g);
        }
    }

    Vertex add_vertex(const std::string& name) {
        const Vertex v = boost::add_vertex(g);
        by_name_[name] = v;
        names_[v] = name;
        return v;
    }

    Vertex vertex(const std::string& name) const { return by_name_.at(name); }
    std::string name(Vertex v) const { return v == nullptr ? "-" : names_.at(v); }
    std::string name(const Edge& e) const { return name(source(e, g)) + ">" + name(target(e, g)); }

    // "a:- b:a" in vertex order; vertices missing from the map are left out.
    std::string render(const std::unordered_map<Vertex, Vertex>& map) const {
        std::string text;
        for (auto v : boost::make_iterator_range(vertices(g))) {
            if (auto it = map.find(v); it != map.end()) {
                text += (text.empty() ? "" : " ") + name(v) + ":" + name(it->second);
            }
        }
        return text;
    }
    std::string render(const std::unordered_map<Vertex, std::uint64_t>& map) const {
        std::string text;
        for (auto v : boost::make_iterator_range(vertices(g))) {
            if (auto it = map.find(v); it != map.end()) {
                text += (text.empty() ? "" : " ") + name(v) + ":" + std::to_string(it->second);
            }
        }
        return text;
    }
    std::string render(const std::list<Vertex>& list) const {
        std::string text;
        for (Vertex v : list) {
            text += (text.empty() ? "" : " ") + name(v);
        }
        return text;
    }
    std::string render(const std::list<Edge>& list) const {
        std::string text;
        for (const Edge& e : list) {
            text += (text.empty() ? "" : " ") + name(e);
        }
        return text;
    }

    Graph g;

private:
    std::map<std::string, Vertex> by_name_;
    std::unordered_map<Vertex, std::string> names_;
};

}  // namespace krel::graph::testing
