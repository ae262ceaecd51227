#!/usr/bin/env python3
"""Trains scikit-learn's LogisticRegression on its bundled breast-cancer set.

Writes, in the folder WORK, the held-out points (test_points.bin, n by d,
row after row), their labels (test_labels.bin, 1 for the positive class
"benign", 0 otherwise), the weights (weights.bin) and the intercept
(intercept.bin), all as little-endian doubles, so that they reach Octave
bit for bit. Prints the trainer's accuracy on the held-out points as
densebench prints an accuracy, and the counts behind it.

    train_logistic.py WORK
"""
import os
import sys

import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

work = sys.argv[1]
X, y = load_breast_cancer(return_X_y=True)
X_train, X_test, y_train, y_test = train_test_split(
    X, y, test_size=0.3, random_state=0, stratify=y)
model = LogisticRegression(max_iter=10000).fit(X_train, y_train)

def save(name, values):
    np.ascontiguousarray(values, dtype="<f8").tofile(os.path.join(work, name))

save("test_points.bin", X_test)
save("test_labels.bin", y_test)
save("weights.bin", model.coef_[0])
save("intercept.bin", model.intercept_)

correct = int((model.predict(X_test) == y_test).sum())
n, d = X_test.shape
# densebench's own formula: correct * 100.0 / n, printed with %f.
print("trainer-points %d %d" % (n, d))
print("trainer-correct %d" % correct)
print("Prediction Accuracy is: %f percent" % (correct * 100.0 / n))
