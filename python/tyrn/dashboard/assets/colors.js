// The series' colours, shared by the plots and the attitude view's nose and mast.
export const COLORS = ["#1f77b4", "#d62728", "#2ca02c"];
