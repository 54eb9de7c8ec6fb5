// The JSON form of a tensor layout, here beside the rest of the file format so that the layout, an IR
// type, needs nothing from the serializer: expressions are written and read as expression texts.
#include "krel/ir/types/tensor_layout.h"

#include <utility>
#include <vector>

#include "krel/serializer/json_reading.h"
#include "krel/serializer/json_serializer.h"

namespace krel::math::tensor {

namespace {

using symbolic::Expression;

nlohmann::json expression_texts(const std::vector<Expression>& list) {
    nlohmann::json texts = nlohmann::json::array();
    for (const Expression& e : list) {
        texts.push_back(serializer::JSONSerializer::expression(e));
    }
    return texts;
}

// A list of expression texts; null stands for no entries.
std::vector<Expression> expression_list(const nlohmann::json& j, const char* key) {
    namespace reading = serializer::json_reading;
    const nlohmann::json& value = reading::member(j, key, "tensor layout");
    std::vector<Expression> list;
    if (value.is_null()) {
        return list;
    }
    for (const nlohmann::json& entry : reading::array_member(j, key, "tensor layout")) {
        list.push_back(reading::expression_entry(entry, key, "tensor layout"));
    }
    return list;
}

}  // namespace

void TensorLayout::serialize_to_json(nlohmann::json& j) const {
    j["shape"] = expression_texts(shape_);
    j["strides"] = expression_texts(strides_);
    j["offset"] = serializer::JSONSerializer::expression(offset_);
}

TensorLayout TensorLayout::deserialize_from_json(const nlohmann::json& j) {
    std::vector<Expression> shape = expression_list(j, "shape");
    std::vector<Expression> strides = expression_list(j, "strides");
    Expression offset = serializer::json_reading::expression_member(j, "offset", "tensor layout");
    return TensorLayout(shape, strides, std::move(offset));
}

}  // namespace krel::math::tensor
